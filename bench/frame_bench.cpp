// Data-frame costs: seal and open per packet size and cipher beside OpenSSL's raw AEAD call
// for the same sizes, the replay window, and IPv4 batch build and parse. A counting
// allocator shows the heap allocations per frame (allocs_per_frame).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "zr/ipv6_tunnel.h"
#include "zr/replay_window.h"
#include "zr/session_cipher.h"

namespace {
// The benchmarks read this count before and after their loops and divide the difference. Relaxed
// order is enough because only the total matters and no other data is published through it.
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

// Replaces the global allocator for the whole program, so vectors and smart pointers are counted
// wherever they allocate. Memory that OpenSSL takes directly from malloc does not pass through
// here.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a zero-byte request asks
  // for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Must match the malloc above; the sized form below ignores the size because free does not need
// it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Index 0 is AES and any other value gives ChaCha20; the benchmark arguments use 0 and 1.
const char* cipherName(int i) { return i == 0 ? "aes-128-gcm" : "chacha20-poly1305"; }

// The same 32 bytes on each call, so frames sealed under one context open under another. The raw
// AES-128 context reads only the first 16 of them.
common::Bytes sessionKey() { return common::Bytes(32, 0x5A); }

// Call this after the timed loop, with a count taken just before it. For example, 2,000
// allocations over 1,000 iterations are reported as 2.
void reportAllocs(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}

void BM_SealFrame(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  zr::SessionCipher c(1, std::move(*zr::newSessionAEAD(cipherName(static_cast<int>(state.range(1))), sessionKey())));
  common::Bytes plain(size, 0x42), out(size + zr::kFrameOverhead);
  // Taken after the cipher and buffers exist, so their allocations are not charged to the frames.
  const auto before = g_allocs.load();
  for (auto _ : state) {
    // Drawing the sequence number is part of the measured cost, and each frame gets its own.
    auto seq = c.nextSeq();
    benchmark::DoNotOptimize(c.encrypt(*seq, plain, out.data()));
  }
  reportAllocs(state, before);
  // Counts payload bytes only, without the frame overhead, so the rate compares directly with the
  // raw AEAD run.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(cipherName(static_cast<int>(state.range(1))));
}

// S2C frames for one window's worth of sequences, sealed with a raw context as a node would.
std::vector<common::Bytes> nodeFrames(int cipher, std::size_t size, std::uint32_t count) {
  auto key = sessionKey();
  auto aead = zr::newSessionAEAD(cipherName(cipher), key);
  std::vector<common::Bytes> frames;
  common::Bytes plain(size, 0x42);
  for (std::uint32_t seq = 1; seq <= count; ++seq) {
    common::Bytes f(size + zr::kFrameOverhead);
    // The header goes in first because seal takes it as input; the ciphertext then follows it in
    // the same buffer.
    zr::writeFrameHeader(f.data(), 1, seq, false);
    (void)aead->seal(common::ByteView(f.data(), zr::kFrameHeaderSize), plain, {}, f.data() + zr::kFrameHeaderSize);
    frames.push_back(std::move(f));
  }
  return frames;
}

void BM_OpenFrame(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int cipher = static_cast<int>(state.range(1));
  constexpr std::uint32_t kRing = 4096;
  // Sealed before timing starts. At 1400 bytes the payloads alone come to 4096 × 1400, about 5.7
  // MB, so the loop walks through far more memory than one reused frame would.
  const auto frames = nodeFrames(cipher, size, kRing);
  auto fresh = [&] {
    return std::make_unique<zr::SessionCipher>(1, std::move(*zr::newSessionAEAD(cipherName(cipher), sessionKey())));
  };
  auto c = fresh();
  common::Bytes out(size + zr::kFrameOverhead);
  std::uint64_t allocsOutside = 0;
  std::uint32_t i = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    // Checked before the frame is indexed, so i stays below kRing. Iteration 4097 finds i at 4096,
    // swaps the cipher and opens frames[0] again.
    if (i == kRing) {
      // A new key session so the same sequences are new again; not part of the cost.
      state.PauseTiming();
      // Pausing stops the clock but not the allocation counter, so the cost of the new cipher is
      // measured here and subtracted at the end.
      const auto a0 = g_allocs.load();
      c = fresh();
      allocsOutside += g_allocs.load() - a0;
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(c->decryptInto(frames[i++], out.data()));
  }
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - before - allocsOutside) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(cipherName(cipher));
}

// The reference: one raw OpenSSL AEAD seal of the same size with a prepared context.
void BM_RawAEADSeal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int cipher = static_cast<int>(state.range(1));
  auto key = sessionKey();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Cipher and key are set once, without a nonce, which keeps key setup out of the loop.
  EVP_EncryptInit_ex(ctx, cipher == 0 ? EVP_aes_128_gcm() : EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  common::Bytes plain(size, 0x42), out(size + 16);
  std::uint8_t nonce[12] = {0};
  std::uint32_t seq = 0;
  for (auto _ : state) {
    // The counter fills bytes 4 to 7 and the rest stay zero. Both ciphers need a nonce that does
    // not repeat under one key.
    common::storeBigEndian32(nonce + 4, ++seq);
    int len = 0;
    // Null cipher and key keep the earlier ones; only the nonce changes, which starts a new
    // message.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(size));
    // Adds no ciphertext in these modes, but it completes the tag, so it must run before the tag
    // is fetched.
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + size);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(cipherName(cipher));
}

// Size becomes range(0) and cipher range(1), the order the benchmarks read them in. Three sizes by
// two ciphers give six runs for each benchmark.
void frameArgs(benchmark::internal::Benchmark* b) {
  for (int cipher : {0, 1}) {
    for (int size : {64, 576, 1400}) b->Args({size, cipher});
  }
}

BENCHMARK(BM_SealFrame)->Apply(frameArgs);
BENCHMARK(BM_RawAEADSeal)->Apply(frameArgs);
BENCHMARK(BM_OpenFrame)->Apply(frameArgs);

void BM_ReplayAccept(benchmark::State& state) {
  zr::ReplayWindow w;
  std::uint64_t seq = 0;
  // Numbers rise by one from 1, so this times the in-order case, not late or duplicate packets.
  for (auto _ : state) benchmark::DoNotOptimize(w.accept(++seq));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ReplayAccept);

void BM_IPv4BatchBuild(benchmark::State& state) {
  std::vector<common::Bytes> packets(12, common::Bytes(1400, 0x45));
  std::vector<common::ByteView> views(packets.begin(), packets.end());
  // Each packet takes 2 length bytes plus 1400, and the batch adds a type byte and a 2-byte count:
  // 12 × 1402 + 3 = 16827.
  common::Bytes out(12 * 1402 + 3);
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto n = zr::ipv4PlaintextSize(views);
    zr::writeIPv4Plaintext(views, out.data());
    benchmark::DoNotOptimize(n);
  }
  reportAllocs(state, before);
  // An item here is a whole batch of 12 packets, not one packet.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_IPv4BatchBuild);

void BM_IPv4BatchParse(benchmark::State& state) {
  std::vector<common::Bytes> packets(12, common::Bytes(1400, 0x45));
  std::vector<common::ByteView> views(packets.begin(), packets.end());
  common::Bytes plain(12 * 1402 + 3);
  zr::writeIPv4Plaintext(views, plain.data());
  // The walker expects the payload to start at the packet count, so the leading type byte is
  // skipped.
  const common::ByteView payload(plain.data() + 1, plain.size() - 1);
  for (auto _ : state) {
    std::size_t bytes = 0;
    // An empty status lets the walk go on. A full walk adds up to 12 × 1400 = 16800 bytes.
    auto st = zr::ForEachIPv4BatchPacket(payload, [&](common::ByteView p) {
      bytes += p.size();
      return common::Status{};
    });
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_IPv4BatchParse);

}  // namespace

BENCHMARK_MAIN();
