// What the fuzz targets share.
#pragma once

#include <QByteArrayView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>

// A broken promise: print it and abort, which libFuzzer reports as a crash and keeps the
// input for. Unlike assert() it stays in every build type.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);    \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

// Sizes for cutting a stream into pieces the way reads from a socket or a file come:
// empty pieces included. Two bytes at the front of the input steer them (a seed and the
// largest piece), so the fuzzer varies the cuts without touching the data behind them.
class Cuts
{
public:
    // Takes the two bytes off `input`; nothing when it is shorter.
    static std::optional<Cuts> takeFrom(QByteArrayView &input)
    {
        if (input.size() < 2)
            return std::nullopt;
        Cuts cuts(uchar(input[0]), uchar(input[1]) + 1);
        input = input.sliced(2);
        return cuts;
    }

    // A size in 0..largest, no more than `left`.
    qsizetype next(qsizetype left = std::numeric_limits<qsizetype>::max())
    {
        return std::min<qsizetype>(left, qsizetype(m_random() % unsigned(m_largest + 1)));
    }

private:
    Cuts(unsigned seed, int largest) : m_random(seed), m_largest(largest) { }

    std::minstd_rand m_random;
    int m_largest;
};
