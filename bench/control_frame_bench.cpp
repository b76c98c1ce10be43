// Sealing one control request the way an exchange does: build the plaintext, derive the
// frame key with HKDF, encrypt.
#include <benchmark/benchmark.h>

#include <string>

#include "zr/control_frame.h"

namespace {

void BM_SealControlRequest300(benchmark::State& state) {
  const std::string token = "k3y_ASCII-token.0123";
  std::string json =
      R"({"protocol_version":2,"action":"open","username":"","secret_key":"k3y_ASCII-token.0123",)"
      R"("node_id":"de-fra-3","device_id":"9c2f6e","client_version":"0.9.19",)"
      R"("transport_preference":"udp","data_features":["superframe_v1","ipv6_tunnel_v1"],)"
      R"("client_caps":["node_endpoints_v1"],"pad":")";
  json.resize(298, 'x');
  json += R"("})";
  for (auto _ : state) {
    auto plain = zr::encodeAeadRequest(json);
    auto frame = zr::sealAeadFrame(token, zr::kLabelClientToServer, *plain);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(json.size()));
}
BENCHMARK(BM_SealControlRequest300);

}  // namespace

BENCHMARK_MAIN();
