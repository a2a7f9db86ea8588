/* A stand-in game client for the start-up benchmark: the launcher boots it with execv, and the first
   thing it does is write the monotonic clock (nanoseconds) to the file named by VELDRITH_BENCH_STAMP,
   so that bench-exec can tell how long the launcher took from its start to the boot. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char *path = getenv("VELDRITH_BENCH_STAMP");
    if (!path) return 0;
    FILE *file = fopen(path, "w");
    if (!file) return 1;
    fprintf(file, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    return fclose(file) == 0 ? 0 : 1;
}
