/* Small freestanding program whose code has near calls, near conditional
   jumps, RIP-relative loads and calls through pointers, and whose data holds
   absolute addresses, so that the disassemblers see every kind of reference. */
typedef int (*fn_t)(int);

static __attribute__((noinline)) int add1(int x) { return x + 1; }
static __attribute__((noinline)) int twice(int x) { return x * 2; }
static __attribute__((noinline)) int negate(int x) { return -x; }

fn_t table[3] = { add1, twice, negate };
volatile int values[16] = { 3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3 };
volatile int *cursor = &values[3];
fn_t hook = twice;

__attribute__((noinline)) int mix(int n)
{
    int acc = n;
    for (int i = 0; i < n; ++i) {
        if (values[i & 15] & 1) {
            values[(i + 1) & 15] += acc;
            values[(i + 2) & 15] ^= acc << 1;
            values[(i + 3) & 15] -= acc >> 2;
            values[(i + 4) & 15] += values[(i + 5) & 15];
            values[(i + 6) & 15] ^= values[(i + 7) & 15] + 3;
            values[(i + 8) & 15] += values[(i + 9) & 15] * 5;
            values[(i + 10) & 15] -= values[(i + 11) & 15] + acc;
            values[(i + 12) & 15] ^= values[(i + 13) & 15] - acc;
            acc += values[(i + 14) & 15];
        }
        acc = add1(acc);
    }
    return acc;
}

__attribute__((noinline)) int fold(int n)
{
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        if (values[i & 15] > 4)
            sum += table[i % 3](values[i & 15]);
        else
            sum -= hook(i);
    }
    return sum + mix(sum & 7);
}

int start(void)
{
    return fold(40) + *cursor + negate(twice(3));
}
