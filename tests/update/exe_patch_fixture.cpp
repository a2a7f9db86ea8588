// Two builds of one small program for the executable patch tests: the second (EXE_FIXTURE_LATER)
// has an extra function near the start and a changed constant, so that the code after them moves
// and every call, jump and data reference across it changes value.
#include <cstdio>
#include <cstdlib>

static volatile int sink;
static const char *const names[] = {"north", "south", "east", "west", "up", "down"};
static int table[64];

#ifdef EXE_FIXTURE_LATER
__attribute__((noinline)) static int added_step(int x) { return x * 7 + table[x & 63] + (int)names[x % 6][0]; }
#endif

#define STEP(N)                                                                            \
    __attribute__((noinline)) static int step##N(int x) {                                   \
        table[(x + N) & 63] += x;                                                           \
        if (x % (N + 3) == 1) printf("%s %d\n", names[(x + N) % 6], x);                     \
        return x + N + table[(x * N) & 63];                                                 \
    }
#define TEN(N) STEP(N##0) STEP(N##1) STEP(N##2) STEP(N##3) STEP(N##4) STEP(N##5) STEP(N##6) STEP(N##7) STEP(N##8) STEP(N##9)
TEN(1) TEN(2) TEN(3) TEN(4) TEN(5) TEN(6) TEN(7) TEN(8) TEN(9)

#define CALL(N) x = step##N(x);
#define CALLS(N) CALL(N##0) CALL(N##1) CALL(N##2) CALL(N##3) CALL(N##4) CALL(N##5) CALL(N##6) CALL(N##7) CALL(N##8) CALL(N##9)

int main(int argc, char **argv) {
    int x = argc > 1 ? atoi(argv[1]) : 3;
#ifdef EXE_FIXTURE_LATER
    x = added_step(x) + 11;
#endif
    CALLS(1) CALLS(2) CALLS(3) CALLS(4) CALLS(5) CALLS(6) CALLS(7) CALLS(8) CALLS(9)
    sink = x;
    return 0;
}
