#!/usr/bin/env bash
# Makes the development code-signing identity when there is none, and makes sure its anchor is
# among the machine's code-signing anchors. Idempotent.
#
# The identity is a chain made here: a development anchor (a CA) -> an intermediate -> a signing
# leaf whose subject OU is the team identifier. The intermediate carries extension
# 1.2.840.113635.100.6.2.6 and the leaf 1.2.840.113635.100.6.1.13 (both an ASN.1 NULL), which the
# extension's designated requirement asks for. Only the leaf's key is kept: nobody can issue
# further identities under the development anchor.
#
#   VANTORQ_CODESIGN_IDENTITY_DIR  where the identity goes (default ~/.local/share/vantorq/codesign;
#                                  must match the CMake option of the same name)
#   VANTORQ_CODESIGN_ANCHORS       the anchors file to add the anchor to (default
#                                  /etc/vantorq/codesign/anchors.pem; must match the CMake option)
#   VANTORQ_TEAM_IDENTIFIER        the team (default: the CMake option's default)
# These only say where to put things; what the library trusts is fixed when it is built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

default_team=$(sed -n 's/^set(VANTORQ_TEAM_IDENTIFIER "\([A-Za-z0-9]*\)".*/\1/p' "$root/CMakeLists.txt")
team=${VANTORQ_TEAM_IDENTIFIER:-$default_team}
identity_dir=${VANTORQ_CODESIGN_IDENTITY_DIR:-$HOME/.local/share/vantorq/codesign}
anchors=${VANTORQ_CODESIGN_ANCHORS:-/etc/vantorq/codesign/anchors.pem}
if [[ ! $team =~ ^[A-Za-z0-9]+$ ]]; then
  echo "codesign-dev-identity: no usable team identifier (\"$team\")" >&2
  exit 1
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

make_identity() {
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  (
    cd "$work"
    umask 077
    cat >extensions.cnf <<'EOF'
[intermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.2.6 = ASN1:NULL
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.1.13 = ASN1:NULL
EOF
    local host days=3650
    host=$(hostname)
    key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
    serial() { echo "0x$(openssl rand -hex 16)"; }
    key anchor.key
    openssl req -x509 -new -key anchor.key -days "$days" -set_serial "$(serial)" \
      -subj "/O=Vantorq Development/CN=Vantorq Development Code Signing Anchor ($host)" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -out anchor.pem
    key intermediate.key
    openssl req -new -key intermediate.key -out intermediate.csr \
      -subj "/O=Vantorq Development/CN=Vantorq Development Code Signing Intermediate ($host)"
    openssl x509 -req -in intermediate.csr -CA anchor.pem -CAkey anchor.key -days "$days" \
      -set_serial "$(serial)" -extfile extensions.cnf -extensions intermediate \
      -out chain.pem 2>/dev/null
    key leaf.key
    openssl req -new -key leaf.key -out leaf.csr \
      -subj "/O=Vantorq Development/OU=$team/CN=Vantorq Development: $(id -un)@$host ($team)"
    openssl x509 -req -in leaf.csr -CA chain.pem -CAkey intermediate.key -days "$days" \
      -set_serial "$(serial)" -extfile extensions.cnf -extensions leaf -out leaf.pem 2>/dev/null
    cat leaf.key leaf.pem >identity.pem
    openssl verify -CAfile anchor.pem -untrusted chain.pem -purpose any leaf.pem >/dev/null
  )
  mkdir -p "$identity_dir"
  chmod 700 "$identity_dir"
  install -m 600 "$work/identity.pem" "$identity_dir/identity.pem.new"
  install -m 644 "$work/chain.pem" "$identity_dir/chain.pem"
  install -m 644 "$work/anchor.pem" "$identity_dir/anchor.pem"
  # identity.pem last: its presence says the identity is whole.
  mv "$identity_dir/identity.pem.new" "$identity_dir/identity.pem"
  echo "codesign-dev-identity: made a development signing identity for team $team in $identity_dir"
}

team_of_identity() {
  openssl x509 -in "$identity_dir/identity.pem" -noout -subject -nameopt multiline 2>/dev/null |
    sed -n 's/^ *organizationalUnitName *= *//p'
}

if [[ ! -f $identity_dir/identity.pem || ! -f $identity_dir/chain.pem ||
      ! -f $identity_dir/anchor.pem ]]; then
  make_identity
elif [[ $(team_of_identity) != "$team" ]]; then
  echo "codesign-dev-identity: the identity in $identity_dir is for team $(team_of_identity);" \
    "making one for $team"
  make_identity
fi

# The anchor joins the anchors file (kept owned by root, mode 0644, replaced atomically).
anchor=$(cat "$identity_dir/anchor.pem")
if [[ -f $anchors ]] && [[ $(cat "$anchors") == *"$anchor"* ]]; then
  exit 0
fi
anchors_dir=$(dirname "$anchors")
"${sudo_cmd[@]}" sh -eu -c '
  anchors=$1 anchors_dir=$2 anchor=$3
  mkdir -p "$anchors_dir"
  chown root:root "$anchors_dir"
  chmod 755 "$anchors_dir"
  new=$(mktemp "$anchors_dir/.anchors.XXXXXX")
  if [ -f "$anchors" ]; then cat "$anchors" >"$new"; fi
  cat "$anchor" >>"$new"
  chown root:root "$new"
  chmod 644 "$new"
  mv "$new" "$anchors"
' sh "$anchors" "$anchors_dir" "$identity_dir/anchor.pem"
echo "codesign-dev-identity: added the development anchor to $anchors"
