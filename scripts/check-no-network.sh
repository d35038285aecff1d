#!/usr/bin/env bash
# Fails when the command-line program links the HTTPS client's libraries: libcurl, the TLS library and what
# they bring (Kerberos, LDAP, SASL, ...). No subcommand talks to the network, and every start would pay for
# loading them. Only kelvora_https links libcurl; the update client and the report upload build on it, and
# only the update helper and the desktop window may link those (README.md, Layout).
# check-no-network.sh BUILD_DIR
set -euo pipefail
dir=${1:?usage: check-no-network.sh BUILD_DIR}
network='lib(curl|ssl|gnutls|nghttp2|ssh|rtmp|psl|idn2|gssapi|krb5|k5crypto|ldap|lber|sasl2|p11-kit)[-._]'
program=$dir/src/cli/kelvora
if [[ ! -x $program ]]; then
    echo "check-no-network: $program not found" >&2
    exit 1
fi
# What the program names itself, then everything the loader brings with it.
needed=$(readelf -d "$program" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
loaded=$(ldd "$program")
if grep -E "$network" <<<"$needed"$'\n'"$loaded" >&2; then
    echo "check-no-network: $program links network libraries" >&2
    exit 1
fi
echo "check-no-network: $program links no network library ($(wc -l <<<"$loaded") shared objects)"
