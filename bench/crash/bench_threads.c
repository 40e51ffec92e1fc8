/* Preloaded into kestrin-host by bench/crash.sh: starts KESTRIN_BENCH_THREADS
 * extra threads, so the host has as many threads as a busy one. Half of them
 * wait in a system call; the others sleep in short steps, so some are on a
 * processor or just leaving one when the crash comes. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void *waitForever(void *unused)
{
    (void)unused;
    for (;;)
        pause();
    return NULL;
}

static void *napForever(void *unused)
{
    (void)unused;
    const struct timespec nap = {0, 1000 * 1000};
    for (;;)
        nanosleep(&nap, NULL);
    return NULL;
}

static int isHost(void)
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return 0;
    path[length] = '\0';
    const char *name = strrchr(path, '/');
    return name && strcmp(name + 1, "kestrin-host") == 0;
}

__attribute__((constructor)) static void startThreads(void)
{
    const char *count = getenv("KESTRIN_BENCH_THREADS");
    if (!count || !isHost())
        return;
    const int n = atoi(count);
    for (int i = 0; i < n; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, i % 2 ? napForever : waitForever, NULL) == 0)
            pthread_detach(thread);
    }
}
