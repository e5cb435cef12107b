#!/bin/sh
# Certificates for a NATS cluster between regions and the relays on it, made with openssl
# alone. Run it on a trusted machine, copy each server its own NAME.pem and NAME.key and the
# CA's ca.pem, each relay its own pair and ca.pem; ca.key never leaves this machine.
#
#   cluster-certs.sh DIR ca                   the CA: DIR/ca.pem, DIR/ca.key
#   cluster-certs.sh DIR server NAME SAN...   a NATS server: DIR/NAME.pem, DIR/NAME.key
#   cluster-certs.sh DIR client NAME          a relay: DIR/NAME.pem, DIR/NAME.key
#
# A SAN is a DNS name or an IP address (or written DNS:name, IP:address). Give each server
# its own name, its address if routes name addresses, and the name common to all servers
# that the relays check (证书主机名), for example:
#
#   cluster-certs.sh pki ca
#   cluster-certs.sh pki server na na.example.net 203.0.113.10 nats.example.net
#   cluster-certs.sh pki client relay-a-1
#
# Running it again is safe: an existing CA is kept (a new one would orphan every certificate
# it signed), and so is an existing key; the certificate is issued anew, so run it again to
# renew one or to change its names. They last 825 days, or DAYS in the environment.
set -eu

usage() {
  cat >&2 <<'EOF'
usage: cluster-certs.sh DIR ca
       cluster-certs.sh DIR server NAME SAN...
       cluster-certs.sh DIR client NAME
EOF
  exit 2
}

[ $# -ge 2 ] || usage
dir=$1
what=$2
shift 2

# Keys made here are for their owner's eyes only.
umask 077
mkdir -p "$dir"
cd "$dir"

# Certificates last this many days (DAYS in the environment); the CA ten years.
days=${DAYS:-825}

# An EC P-256 key, unless the file holds one already.
key() {
  if [ -s "$1" ]; then
    echo "keeping $dir/$1"
  else
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"
  fi
  chmod 600 "$1"
}

# The certificate NAME.pem for NAME.key (made if missing), signed by the CA, with the
# extensions on stdin.
issue() {
  [ -s ca.pem ] && [ -s ca.key ] || {
    echo "no CA in $dir: run '$0 $dir ca' first" >&2
    exit 1
  }
  key "$1.key"
  cat >"$1.ext"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAserial ca.srl -CAcreateserial \
    -days "$days" -extfile "$1.ext" -out "$1.pem.new"
  mv "$1.pem.new" "$1.pem"
  chmod 644 "$1.pem"
  rm -f "$1.csr" "$1.ext"
  echo "wrote $dir/$1.pem"
}

# IP: for an address, DNS: for a name.
san_of() {
  case $1 in
    '' | *[!A-Za-z0-9.:*-]*)
      echo "unusable subject alternative name: '$1'" >&2
      exit 2
      ;;
    DNS:* | IP:*) echo "$1" ;;
    *:*) echo "IP:$1" ;; # IPv6: no name has a colon
    *[!0-9.]*) echo "DNS:$1" ;;
    *) echo "IP:$1" ;; # digits and dots: IPv4
  esac
}

# A file name of letters, digits, dots, dashes and underscores, and not the CA's.
check_name() {
  case $1 in
    ca | '' | .* | *[!A-Za-z0-9._-]*)
      echo "unusable name: '$1'" >&2
      exit 2
      ;;
  esac
}

case $what in
  ca)
    [ $# -eq 0 ] || usage
    if [ -s ca.pem ] && [ -s ca.key ]; then
      echo "keeping the CA in $dir"
      exit 0
    fi
    key ca.key
    # Its extensions spelled out: the system's openssl.cnf need not have them.
    openssl req -new -x509 -key ca.key -subj "/CN=Zorvan NATS CA" -days 3650 \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
      -out ca.pem
    chmod 644 ca.pem
    echo "wrote $dir/ca.pem"
    ;;
  server)
    [ $# -ge 2 ] || usage
    name=$1
    shift
    check_name "$name"
    sans=
    for san in "$@"; do
      sans=${sans:+$sans,}$(san_of "$san")
    done
    # serverAuth for the relays and for the routes it accepts; clientAuth because it also
    # dials the routes of the other servers, which check it as a client (verify: true).
    issue "$name" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth,clientAuth
subjectAltName=$sans
EOF
    ;;
  client)
    [ $# -eq 1 ] || usage
    check_name "$1"
    issue "$1" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth
EOF
    ;;
  *)
    usage
    ;;
esac
