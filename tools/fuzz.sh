#!/usr/bin/env bash
# Builds every libFuzzer target with clang-14 in one build directory and runs each for a short
# fixed time. Usage: tools/fuzz.sh [seconds per target] [target...] (default 20 s, all targets).
# FUZZ_JOBS sets the build's parallelism and how many targets run at once; FUZZ_BUILD_ONLY=1
# builds the targets and runs none. A crash leaves its input in build/fuzz/artifacts/; once the
# fault is mended, add that input to the target's seed folder so every later run tries it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
build=build/fuzz

# One target a line: name (the CMake target), binary under the build directory, seed folder in
# the tree ("-": seed_<name> below writes the seeds), longest input, and any further libFuzzer
# flags of the target.
TARGETS=(
  "csf_decoder_fuzz platform/csfproto/csf_decoder_fuzz - 4096"
  "uac_scan_fuzz libuac/uac_scan_fuzz libuac/tests/fuzz-corpus 2048 -close_fd_mask=2"
  "usbip_wire_fuzz server/usb/usbip/usbip-utils/usbip_wire_fuzz server/usb/usbip/usbip-utils/tests/fuzz-corpus 4096 -close_fd_mask=1"
  "cmf_sdp_fuzz platform/cmf/cmf_sdp_fuzz platform/cmf/tests/fuzz-seeds/sdp 4096"
  "cmf_stream_fuzz platform/cmf_ffmpeg/cmf_stream_fuzz platform/cmf_ffmpeg/tests/fuzz-seeds/stream 65536"
  "ptpkit_rcv_fuzz platform/ptpkit/ptpkit_rcv_fuzz platform/ptpkit/tests/fuzz-seeds 4096"
  "edid_parser_fuzz server/video/edid_parser_fuzz server/video/tests/fuzz-seeds 512"
  "rtcp_block_fuzz server/transport/rtcp_block_fuzz server/transport/tests/fuzz-seeds/rtcp 256"
  "nmos_router_fuzz platform/nmos/nmos_router_fuzz - 4096"
)

# A few valid client requests, so the protocol fuzzer starts from the real grammar.
seed_csf_decoder_fuzz() {
  local corpus=$1
  seed() { printf '%s' "$2" | python3 -c 'import sys,struct;b=sys.stdin.buffer.read();sys.stdout.buffer.write(struct.pack(">I",len(b))+b)' >"$corpus/$1"; }
  seed get '{"op":"get","names":["unitStatus.0","alarmState.%"]}'
  seed set '{"op":"set","principal":"csf.server","writes":[{"name":"unitMode.0","value":"2\u0000\u00ff"}]}'
  seed tables '{"op":"tables","tables":["Unit","HardwareTable"]}'
  seed row '{"op":"rowcreate","table":"Upload","instance":".3","values":[{"name":"uploadFileName","value":"a"}]}'
  seed watch '{"op":"watch","patterns":["alarmState.%"]}'
  # Found by the fuzzer: a row value's own table was lost on the way back.
  seed rowtable '{"op":"rowcreate","table":"Upload","instance":".3","values":[{"name":"","table":"Upl","value":"a"}]}'
}

# One valid request per path of the Node API, the Connection API, the IS-11 API and private
# control: method, target and body a
# line each; the target fuzzer puts the ids of a sample sender and receiver for {sender} and
# {receiver}.
seed_nmos_router_fuzz() {
  local corpus=$1 base=/x-nmos/node/v1.3 is05=/x-nmos/connection/v1.1 path i=0
  for path in / /x-nmos/ /x-nmos/node/ $base/ $base/self $base/devices/ $base/sources $base/flows/ \
    $base/senders $base/receivers/ $base/senders/00000000-0000-5000-8000-000000000000; do
    printf 'GET\n%s\n' "$path" >"$corpus/get$i"
    i=$((i + 1))
  done
  for path in /x-nmos/connection/ $is05/ $is05/single/ $is05/bulk/ $is05/single/senders/ $is05/single/receivers/ \
    $is05/single/senders/{sender}/ $is05/single/senders/{sender}/constraints $is05/single/senders/{sender}/staged \
    $is05/single/senders/{sender}/active $is05/single/senders/{sender}/transportfile \
    $is05/single/receivers/{receiver}/transporttype $is05/single/receivers/{receiver}/staged; do
    printf 'GET\n%s\n' "$path" >"$corpus/get$i"
    i=$((i + 1))
  done
  printf 'PATCH\n%s/single/receivers/{receiver}/staged\n%s' "$is05" \
    '{"sender_id":null,"master_enable":true,"transport_params":[{"multicast_ip":"239.1.2.3","destination_port":5004}],"activation":{"mode":"activate_immediate"}}' \
    >"$corpus/patch-immediate"
  printf 'PATCH\n%s/single/receivers/{receiver}/staged\n%s' "$is05" \
    '{"transport_file":{"data":"v=0\r\n","type":"application/sdp"},"activation":{"mode":"activate_scheduled_relative","requested_time":"1:0"}}' \
    >"$corpus/patch-scheduled"
  printf 'PATCH\n%s/single/senders/{sender}/staged\n%s' "$is05" \
    '{"activation":{"mode":null},"transport_params":[{"destination_ip":"auto","source_port":"auto"},{}]}' \
    >"$corpus/patch-sender"
  printf 'POST\n%s/bulk/receivers\n%s' "$is05" '[{"id":"{receiver}","params":{"master_enable":false}}]' \
    >"$corpus/bulk"
  printf 'OPTIONS\n%s/senders/\n' "$base" >"$corpus/options"
  printf 'HEAD\n%s/self?query=1\n' "$base" >"$corpus/head"
  printf 'PUT\n%s/receivers/00000000-0000-5000-8000-000000000000/target\n{}' "$base" >"$corpus/put"
  local is11=/x-nmos/streamcompatibility/v1.0
  for path in /x-nmos/streamcompatibility/ $is11/ $is11/inputs/ $is11/outputs/ $is11/senders/ $is11/receivers/ \
    $is11/inputs/{input}/ $is11/inputs/{input}/properties $is11/inputs/{input}/edid/ $is11/inputs/{input}/edid/base \
    $is11/inputs/{input}/edid/effective $is11/outputs/{output}/ $is11/outputs/{output}/properties \
    $is11/outputs/{output}/edid $is11/senders/{sender}/ $is11/senders/{sender}/constraints/ \
    $is11/senders/{sender}/constraints/supported $is11/senders/{sender}/constraints/active \
    $is11/senders/{sender}/inputs $is11/senders/{sender}/status $is11/receivers/{receiver}/ \
    $is11/receivers/{receiver}/outputs $is11/receivers/{receiver}/status; do
    printf 'GET\n%s\n' "$path" >"$corpus/get$i"
    i=$((i + 1))
  done
  printf 'PUT\n%s/senders/{sender}/constraints/active\n%s' "$is11" \
    '{"constraint_sets":[{"urn:x-nmos:cap:format:frame_width":{"enum":[1920]},"urn:x-nmos:cap:format:grain_rate":{"minimum":{"numerator":25},"maximum":{"numerator":60000,"denominator":1001}}}]}' \
    >"$corpus/put-constraints"
  printf 'DELETE\n%s/senders/{sender}/constraints/active\n' "$is11" >"$corpus/delete-constraints"
  # A 128-byte base EDID: header, extension count 0, checksum.
  { printf 'PUT\n%s/inputs/{input}/edid/base\n' "$is11"
    python3 -c 'import sys;b=bytearray(128);b[0:8]=b"\x00\xff\xff\xff\xff\xff\xff\x00";b[127]=(-sum(b))%256;sys.stdout.buffer.write(bytes(b))'
  } >"$corpus/put-edid"
  printf 'DELETE\n%s/inputs/{input}/edid/base\n' "$is11" >"$corpus/delete-edid"
  printf 'POST\n/x-nmos-ext/privateCtl\nReStartVcuGop' >"$corpus/private-ctl"
  printf 'GET\n/x-nmos-ext/privateCtl\n' >"$corpus/private-ctl-get"
  # Found by the fuzzer: a target that is no UTF-8 made the error body's JSON writer throw.
  printf 'HEAD\n/x-nmos/nodey\226\226\226=1\n' >"$corpus/not-utf8"
}

selected=("$@")
wanted() {
  [ ${#selected[@]} -eq 0 ] && return 0
  local s
  for s in "${selected[@]}"; do [ "$s" = "$1" ] && return 0; done
  return 1
}

names=()
for entry in "${TARGETS[@]}"; do
  read -r name _ <<<"$entry"
  if wanted "$name"; then names+=("$name"); fi
done
if [ ${#names[@]} -eq 0 ]; then
  echo "fuzz.sh: no such target: ${selected[*]}" >&2
  exit 2
fi

# -O1 with line tables, as in the other sanitizer builds: the targets run for seconds, and the
# libraries they pull in (the transport and video controllers among them) build far faster.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DQVL_FUZZ=ON -DQVL_BENCH=OFF -DQVL_UNITY=ON >/dev/null
cmake --build "$build" --target "${names[@]}" -j "${FUZZ_JOBS:-3}" >/dev/null
[ "${FUZZ_BUILD_ONLY:-0}" = 1 ] && exit 0

# The targets run side by side, FUZZ_JOBS at a time (each takes one core for its whole time), each
# into a log of its own that is printed once it has ended: the run takes a fraction of the
# targets' total time and each target's lines stay together.
source tools/job-pool.sh
logs=$build/logs
mkdir -p "$logs"
run_target() {
  local name=$1 binary=$2 seeds=$3 maxlen=$4 flags=$5
  local corpus=$build/corpus/$name artifacts=$build/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  if [ "$seeds" = "-" ]; then
    "seed_$name" "$corpus"
  else
    cp -n "$seeds"/* "$corpus"/
  fi
  echo "fuzz.sh: $name for ${seconds}s"
  # shellcheck disable=SC2086 # the target's own flags, split as written
  if ! "$build/$binary" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 $flags "$corpus"; then
    echo "fuzz.sh: $name FAILED; the input is in $artifacts/"
    return 1
  fi
}

for entry in "${TARGETS[@]}"; do
  read -r name binary seeds maxlen flags <<<"$entry"
  wanted "$name" || continue
  pool_start "${FUZZ_JOBS:-3}" "$logs/$name.log" "fuzz.sh: $name" \
    run_target "$name" "$binary" "$seeds" "$maxlen" "${flags:-}"
done
pool_finish
exit $pool_failed
