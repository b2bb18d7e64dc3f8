#!/usr/bin/env bash
# Installs what is missing, builds the project and shows what the service can do today.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_BUILD_TESTS=OFF \
  -DVX_BUILD_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target VX_Msg_Service

echo "== VX_Msg_Service --version"
build/bin/VX_Msg_Service --version
echo "== stored forms of the password 'demo-secret'"
echo "demo-secret" | build/bin/VX_Msg_Service encrypt-password
