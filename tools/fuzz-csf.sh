#!/usr/bin/env bash
# Builds the client-protocol decoder fuzzer with clang-14 in its own build directory and runs
# it for a short fixed time. Usage: tools/fuzz-csf.sh [seconds] (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
build=build/fuzz-csf
corpus=$build/corpus

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DQVL_FUZZ=ON -DQVL_BENCH=OFF >/dev/null
cmake --build "$build" --target csf_decoder_fuzz uac_scan_fuzz usbip_wire_fuzz -j "${FUZZ_JOBS:-3}" >/dev/null

# A few valid requests as seeds so the fuzzer starts from the real grammar.
mkdir -p "$corpus"
seed() { printf '%s' "$2" | python3 -c 'import sys,struct;b=sys.stdin.buffer.read();sys.stdout.buffer.write(struct.pack(">I",len(b))+b)' >"$corpus/$1"; }
seed get '{"op":"get","names":["unitStatus.0","alarmState.%"]}'
seed set '{"op":"set","principal":"csf.server","writes":[{"name":"unitMode.0","value":"2\u0000\u00ff"}]}'
seed tables '{"op":"tables","tables":["Unit","HardwareTable"]}'
seed row '{"op":"rowcreate","table":"Upload","instance":".3","values":[{"name":"uploadFileName","value":"a"}]}'
seed watch '{"op":"watch","patterns":["alarmState.%"]}'

"$build/platform/csfproto/csf_decoder_fuzz" -max_total_time="$seconds" -max_len=4096 \
  -print_final_stats=1 "$corpus"

# The USB audio descriptor parser, from its kept corpus (new finds go to the build directory).
mkdir -p "$build/uac-corpus"
"$build/libuac/uac_scan_fuzz" -max_total_time="$seconds" -max_len=2048 -close_fd_mask=2 \
  -print_final_stats=1 "$build/uac-corpus" libuac/tests/fuzz-corpus

# The USB/IP header and record decoding, from its kept corpus (the layer's lines on stdout closed).
mkdir -p "$build/usbip-corpus"
"$build/server/usb/usbip/usbip-utils/usbip_wire_fuzz" -max_total_time="$seconds" -max_len=4096 -close_fd_mask=1 \
  -print_final_stats=1 "$build/usbip-corpus" server/usb/usbip/usbip-utils/tests/fuzz-corpus
