// Record protection and the key schedule: the per-record cost of sealing and
// opening AES-128-GCM records, and one PRF output of the exporter's size.
#include <benchmark/benchmark.h>

#include "tovrek-dtls/record.hpp"

using namespace tovrek;
using namespace tovrek::dtls;

namespace {

KeyBlock block() {
  KeyBlock k;
  for (size_t i = 0; i < 16; ++i) k.client_write_key.data()[i] = static_cast<uint8_t>(i);
  return k;
}

void BM_SealRecord(benchmark::State& state) {
  RecordLayer layer(1500);
  (void)layer.install_keys(block(), false);
  Bytes payload(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    (void)layer.write_record(1, kApplicationData, payload);
    layer.flush();
    benchmark::DoNotOptimize(layer.pop_datagram());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealRecord)->Arg(100)->Arg(1200);

void BM_OpenRecord(benchmark::State& state) {
  RecordLayer writer(1500);
  (void)writer.install_keys(block(), false);
  Bytes payload(static_cast<size_t>(state.range(0)), 0x5a);
  (void)writer.write_record(1, kApplicationData, payload);
  writer.flush();
  Bytes datagram = *writer.pop_datagram();
  RecordKeys keys{*crypto::AesGcm::create(block().client_write_key.span()), block().client_write_iv};
  auto rec = *read_record(datagram);
  for (auto _ : state) benchmark::DoNotOptimize(open_record(keys, rec));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenRecord)->Arg(100)->Arg(1200);

void BM_ExportKeyingMaterial(benchmark::State& state) {
  Bytes pre(32, 1), hash(32, 2), cr(32, 3), sr(32, 4);
  MasterSecret m = extended_master_secret(pre, hash, cr, sr);
  for (auto _ : state) benchmark::DoNotOptimize(export_dtls_srtp_keying_material(m, 8));
}
BENCHMARK(BM_ExportKeyingMaterial);

}  // namespace
