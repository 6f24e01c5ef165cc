#!/usr/bin/env bash
# Builds the agent and shows it at work: the example Java side
# (examples/java-side) rewrites a string constant of the example app's
# Greeter class while that class loads. Run as root on a fresh Debian 12
# machine; it installs what it needs with apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ libzip-dev openjdk-17-jdk-headless zip)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  # The JDK's install links its man pages there; slim images lack the folder.
  mkdir -p /usr/share/man/man1
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

step() { printf '\n== %s\n' "$*"; }

build=$PWD/build-demo
step "Building the agent into $build"
cmake -S . -B "$build" -DKESTORIN_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >"$build/build.log" || { cat "$build/build.log"; exit 1; }

# The agent looks for kestorin.jar beside itself: the example Java side goes there.
classes=$build/example-classes
rm -rf "$classes"
javac --release 8 -Xlint:-options -d "$classes/java-side" $(find examples/java-side -name '*.java')
jar cfm "$build/kestorin.jar" examples/java-side/MANIFEST.MF -C "$classes/java-side" .
javac --release 8 -Xlint:-options -d "$classes/app" $(find examples/app -name '*.java')

step "1. The example app on its own"
java -cp "$classes/app" com.example.app.DemoApp

step "2. The same app with the agent (its options text becomes the new greeting)"
java -agentpath:"$build/libkestorin64.so=Hello from the Kestorin agent" \
  -Dvorna.bootcache.dir="$build/bootcache" \
  -cp "$classes/app" com.example.app.DemoApp

step "3. What the agent logged to $build/bootcache/kestorin.boot.log"
cat "$build/bootcache/kestorin.boot.log"
