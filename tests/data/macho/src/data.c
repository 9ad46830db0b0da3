/* Data only: the linker still gives the library an empty code section. */
int numbers[8] = { 2, 3, 5, 7, 11, 13, 17, 19 };
int *chosen = &numbers[4];
