/* Reference XXTEA (corrected block TEA) in plain C, the loop as Wheeler and
 * Needham published it, over a whole protected file: the yardstick the
 * host's decoder is measured against.
 *
 *   kestrin-xxtea-reference make <MiB> <key> <out>     write a protected file of
 *                                              pseudo-random non-zero text
 *   kestrin-xxtea-reference decode <in> <key> <out>    decode it, write the text up
 *                                              to the first zero byte
 *
 * decode prints "loop_ms=<decryption only> total_ms=<read, decrypt, write>".
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define DELTA 0x9e3779b9u
#define MX (((z >> 5 ^ y << 2) + (y >> 3 ^ z << 4)) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z)))

static void btea_encode(uint32_t *v, uint32_t n, const uint32_t key[4])
{
    uint32_t y, z, sum = 0, p, e, rounds = 6 + 52 / n;
    z = v[n - 1];
    do {
        sum += DELTA;
        e = (sum >> 2) & 3;
        for (p = 0; p < n - 1; p++) {
            y = v[p + 1];
            z = v[p] += MX;
        }
        y = v[0];
        z = v[n - 1] += MX;
    } while (--rounds);
}

static void btea_decode(uint32_t *v, uint32_t n, const uint32_t key[4])
{
    uint32_t y, z, sum, p, e, rounds = 6 + 52 / n;
    sum = rounds * DELTA;
    y = v[0];
    do {
        e = (sum >> 2) & 3;
        for (p = n - 1; p > 0; p--) {
            z = v[p - 1];
            y = v[p] -= MX;
        }
        z = v[n - 1];
        y = v[0] -= MX;
        sum -= DELTA;
    } while (--rounds);
}

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* Little-endian host assumed (x86), as the file format is little-endian. */
static void key_words(const char *text, uint32_t key[4])
{
    unsigned char bytes[16] = {0};
    size_t length = strlen(text);
    memcpy(bytes, text, length < 16 ? length : 16);
    memcpy(key, bytes, 16);
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s make <MiB> <key> <out> | decode <in> <key> <out>\n", argv[0]);
        return 2;
    }
    uint32_t key[4];
    key_words(argv[3], key);

    if (strcmp(argv[1], "make") == 0) {
        size_t plain = (size_t)atol(argv[2]) * 1024 * 1024 - 4; /* the file is exactly <MiB> */
        uint32_t n = (uint32_t)((plain + 3) / 4 + 1);
        uint32_t *v = calloc(n, 4);
        unsigned char *bytes = (unsigned char *)v;
        uint32_t state = 12345;
        for (size_t i = 0; i < plain; i++) {
            state = state * 1103515245u + 12345u;
            bytes[i] = (unsigned char)(' ' + (state >> 16) % 95);
        }
        v[n - 1] = (uint32_t)plain;
        btea_encode(v, n, key);
        FILE *out = fopen(argv[4], "wb");
        if (!out || fwrite(v, 4, n, out) != n || fclose(out) != 0)
            return 1;
        free(v);
        return 0;
    }

    double start = now_ms();
    FILE *in = fopen(argv[2], "rb");
    if (!in)
        return 1;
    fseek(in, 0, SEEK_END);
    long size = ftell(in);
    fseek(in, 0, SEEK_SET);
    uint32_t n = (uint32_t)((size + 3) / 4);
    uint32_t *v = calloc(n, 4);
    if (fread(v, 1, (size_t)size, in) != (size_t)size)
        return 1;
    fclose(in);

    double loop_start = now_ms();
    btea_decode(v, n, key);
    double loop_ms = now_ms() - loop_start;

    uint32_t m = v[n - 1];
    if (m < 4 * n - 7 || m > 4 * n - 4)
        return 3;
    const char *text = (const char *)v;
    const char *zero = memchr(text, 0, m);
    size_t length = zero ? (size_t)(zero - text) : m;
    FILE *out = fopen(argv[4], "wb");
    if (!out || fwrite(text, 1, length, out) != length || fclose(out) != 0)
        return 1;
    free(v);
    printf("loop_ms=%.1f total_ms=%.1f\n", loop_ms, now_ms() - start);
    return 0;
}
