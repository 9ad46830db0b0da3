/* Shared by every ELF fixture: ordinary compiled code with loops, calls,
 * a switch and tables of pointers, so the fixtures carry the references a
 * compiler really emits. No C library: the fixtures are never run. */

typedef int (*operation)(int, int);

__attribute__((noinline)) static int add(int a, int b) { return a + b; }
__attribute__((noinline)) static int subtract(int a, int b) { return a - b; }
__attribute__((noinline)) static int multiply(int a, int b) { return a * b; }
__attribute__((noinline)) static int clampTo(int a, int b) { return a > b ? b : a; }

/* Pointers to code and data: relative relocations in position-independent
 * output. */
static operation const operations[] = { add, subtract, multiply, clampTo, add, multiply };
static const char *const names[] = { "add", "subtract", "multiply", "clamp" };
int counters[16];
int *const counterSlots[] = { &counters[0], &counters[3], &counters[7], &counters[15] };

int sample_apply(int which, int a, int b)
{
    if ((unsigned)which >= sizeof(operations) / sizeof(operations[0]))
        return -1;
    *counterSlots[which & 3] += 1;
    return operations[which](a, b);
}

int sample_name_length(int which)
{
    const char *name = names[which & 3];
    int n = 0;
    while (name[n])
        ++n;
    return n;
}

int sample_mix(int x)
{
    int total = 0;
    for (int i = 0; i < x; ++i) {
        switch ((x + i) % 7) {
        case 0: total = add(total, i); break;
        case 1: total = subtract(total, i * 3); break;
        case 2: total = multiply(total, 5) + 1; break;
        case 3: total ^= clampTo(i, 100); break;
        case 4: total += sample_apply(i % 6, total, i); break;
        case 5: total -= sample_name_length(i); break;
        default: total = total * 31 + counters[i & 15]; break;
        }
    }
    return total;
}
