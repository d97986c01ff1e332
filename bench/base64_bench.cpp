// SPDX-License-Identifier: MIT
// Base64 encode and decode of 1 MiB beside OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <TenvarDevice/TnFileUtilities.h>

namespace {

// Times both directions of the library's Base64 code and of OpenSSL's over one shared block of
// pseudo-random bytes. The decode benchmarks first encode that block outside the timed loop, each
// with its own side's encoder, and then decode the text repeatedly. Output buffers are allocated
// once before the loop, so allocating them is not part of the measured time.
constexpr size_t kInputBytes = 1 << 20;

// The block is filled on the first call and then reused. The fixed seed gives the same bytes in
// each run, which keeps runs comparable.
const std::vector<unsigned char>& input() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(kInputBytes);
        std::mt19937 random(7);
        for (auto& c : b)
            c = static_cast<unsigned char>(random());
        return b;
    }();
    return bytes;
}

void BM_Base64Encode(benchmark::State& state) {
    std::string out(TnDEstimateBas64EncodedDataSize(kInputBytes), '\0');
    for (auto _ : state) {
        // The size is passed by address, so it is set back to the full buffer size before each
        // call.
        uint32_t size = static_cast<uint32_t>(out.size());
        benchmark::DoNotOptimize(TnDBase64EncodeData(input().data(), kInputBytes, out.data(), &size));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kInputBytes);
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Encode_Baseline(benchmark::State& state) {
    // Each started group of 3 bytes becomes 4 characters, plus the terminating NUL that
    // EVP_EncodeBlock writes: 4 * 349526 + 1 = 1398105 bytes.
    std::vector<unsigned char> out(4 * ((kInputBytes + 2) / 3) + 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), input().data(), kInputBytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kInputBytes);
}
BENCHMARK(BM_Base64Encode_Baseline);

void BM_Base64Decode(benchmark::State& state) {
    std::string text(TnDEstimateBas64EncodedDataSize(kInputBytes), '\0');
    // Goes in as the buffer size; after the encode call it serves as the length of the text to
    // decode.
    uint32_t textSize = static_cast<uint32_t>(text.size());
    TnDBase64EncodeData(input().data(), kInputBytes, text.data(), &textSize);
    std::vector<unsigned char> out(TnDEstimateBas64DecodedDataSize(textSize));
    for (auto _ : state) {
        uint32_t size = static_cast<uint32_t>(out.size());
        benchmark::DoNotOptimize(TnDBase64DecodeData(text.data(), textSize, out.data(), &size));
    }
    // Counts decoded bytes, not the longer text, so the rate has the same basis as the baseline's.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kInputBytes);
}
BENCHMARK(BM_Base64Decode);

// OpenSSL's block decoder takes no line breaks, so it gets the same text without them: the
// comparison favours the baseline slightly.
void BM_Base64Decode_Baseline(benchmark::State& state) {
    std::vector<unsigned char> text(4 * ((kInputBytes + 2) / 3) + 1);
    const int textSize = EVP_EncodeBlock(text.data(), input().data(), kInputBytes);
    // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included: 3 * 349526 =
    // 1048578, two more than the input, so kInputBytes alone would be too small.
    std::vector<unsigned char> out(kInputBytes + 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), text.data(), textSize));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kInputBytes);
}
BENCHMARK(BM_Base64Decode_Baseline);

} // namespace
