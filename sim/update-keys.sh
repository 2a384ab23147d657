#!/usr/bin/env bash
# Makes a firmware-signing key set for tests and the simulated board in OUT_DIR: a CA
# (ca.pem, ca.key) and a package signer it certifies (signer.pem, signer.key). The simulated
# board's trust store is this ca.pem; packages signed with signer.pem/signer.key pass its check.
#
#   sim/update-keys.sh OUT_DIR [NAME]
#
# The keys are made fresh in each build tree and never committed: a key in the source would
# sign packages for every unit that trusts it. NAME goes into the certificates' subjects (a test
# makes a second, foreign CA with another name).
set -euo pipefail

out=${1:?usage: update-keys.sh OUT_DIR [NAME]}
name=${2:-Quorvale test}
mkdir -p "$out"
work=$(mktemp -d "$out/.keys-XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077

# P-256 keys: quick to make, and the signature of a package stays small.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
  -subj "/CN=$name update CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=$name package signer" -keyout "$work/signer.key" -out "$work/signer.csr" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=codeSigning" >"$work/signer.ext"
openssl x509 -req -days 3650 -in "$work/signer.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -set_serial "0x$(openssl rand -hex 8)" -extfile "$work/signer.ext" -out "$work/signer.pem" 2>/dev/null

# Certificates are public; the keys stay readable by their owner only.
chmod 644 "$work/ca.pem" "$work/signer.pem"
for file in ca.key signer.key ca.pem signer.pem; do
  mv -f "$work/$file" "$out/$file"
done
