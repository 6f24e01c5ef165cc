#!/usr/bin/env bash
# Builds the agent and shows it at work: the example Java side
# (examples/java-side) changes the example app's Greeter class three times,
# the last two while the app runs: it rewrites a string constant while the
# class loads, redefines the class with a second version compiled from
# examples/app-v2, then retransforms it with a new rewrite. Run as root on a
# fresh Debian 12 machine; it installs what it needs with apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ pkg-config libdeflate-dev libzip-dev openjdk-17-jdk-headless zip)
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
# The second version of Greeter, which the agent redefines the running class with.
javac --release 8 -Xlint:-options -d "$classes/app-v2" examples/app-v2/com/example/app/Greeter.java
greeter_v2=$classes/app-v2/com/example/app/Greeter.class

step "1. The example app on its own (three rounds)"
java -cp "$classes/app" com.example.app.DemoApp 3

step "2. The same app with the agent (the app greets every 300 ms for about 4 s):
   - while Greeter loads, transform rewrites its greeting to the agent's options text;
   - a second later the agent redefines the running Greeter with a second version
     (compiled from examples/app-v2, named by -Dexample.greeter.v2);
   - a second after that it retransforms Greeter, and transform rewrites the
     second version's greeting."
java -agentpath:"$build/libkestorin64.so=Hello from the Kestorin agent" \
  -Dvorna.bootcache.dir="$build/bootcache" \
  -Dexample.greeter.v2="$greeter_v2" \
  -cp "$classes/app" com.example.app.DemoApp

step "3. What the agent logged to $build/bootcache/kestorin.boot.log"
cat "$build/bootcache/kestorin.boot.log"
