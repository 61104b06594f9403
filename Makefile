# kivo's make targets; `make help` prints this header. The two to know are `make run` and
# `make test`.
#
#   make                   build the release program (build/release/kivo)
#   make run               build it and run it; options to kivo in ARGS, as in ARGS="-p 8080"
#   make test              build and run every test: as built for testing, again with ASan and
#                          UBSan, and the concurrent-serving tests with TSan
#   make unit              the quick loop: build and run the unit tests alone, as built for
#                          testing (build/test), in seconds; no sanitizers, no browsers
#   make install           install to PREFIX (default /usr/local), DESTDIR honoured; as root it
#                          installs what `make` built and builds nothing
#   make uninstall         remove what the last `make install` wrote, whatever was built or
#                          packaged since (give the same DESTDIR)
#   make package           build/package/kivo_*.deb
#   make browser-setup     (as root) kivo's policy files in place for Chromium and Firefox, and
#                          Firefox's autoconfiguration for its new tab, so that a fresh
#                          profile's new tab, home and start-up pages are kivo and stay the
#                          user's to change; MODE=managed fixes them instead; PORT=8080 for
#                          another port than the one in place (1437); a file in the way not
#                          kivo's stops it with nothing changed
#   make browser-unsetup   take exactly those files away again, and the directories made for
#                          them
#   make bench             kivo beside nginx and a bare ceiling server on the same cores,
#                          keep-alive and a connection per request, at 1, 2 and 4 server cores
#                          (bench/run, options in BENCH_ARGS, as in BENCH_ARGS="-d 10 -r 3");
#                          bench/callgrind counts kivo's instructions per request
#   make fuzz              every fuzz target (clang, libFuzzer) for FUZZ_SECONDS each, all at
#                          once; fails on any finding (inputs kept in build/fuzz/findings)
#   make test-fresh        `make test` as the README has it on a bare Debian made with
#                          debootstrap, as a user in the sudo group, then as root: SUITE=trixie
#                          (default) or bookworm, RUN_AS=user or root for one of them,
#                          COMPILER=clang++ for that release's clang, PREINSTALLED="PACKAGES"
#                          installed before and checked to be there after, ARCHIVES=release
#                          for the release's archive without its updates (root, the network
#                          and minutes needed)
#   make screenshot        docs/screenshot.png, the page in headless Chromium
#   make build-release, build-test, build-asan, build-tsan
#                          one build alone, in build/release, build/test, build/asan, build/tsan
#   make help              this list
JOBS ?= $(shell nproc)
ARGS ?=
BENCH_ARGS ?=
FUZZ_SECONDS ?= 60
SUITE ?= trixie
MODE ?= recommended
# Only from the command line: a PORT in the environment is often some other program's.
PORT =
COMPILER ?= g++
PREINSTALLED ?=
RUN_AS ?=
ARCHIVES ?=
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all run test unit build-release build-test install uninstall package screenshot bench fuzz \
  build-asan build-tsan browser-setup browser-unsetup test-fresh help

all: build-release

run: build-release
	./build/release/kivo $(ARGS)

# The suites run three times: as built for testing; with ASan and UBSan (all but the install
# and browser checks); with TSan, the suites labelled "threads" (see tests/CMakeLists.txt).
# Any sanitizer report fails.
test: build-test build-asan build-tsan
	ctest --test-dir build/test --output-on-failure -j $(JOBS)
	./tests/sanitizer/sanitized-ctest build/asan -j $(JOBS) -E '^(install|browser)'
	./tests/sanitizer/sanitized-ctest build/tsan -j $(JOBS) -L threads

# The unit tests of each module and the page's links (label "unit" in tests/CMakeLists.txt),
# built alone: none of the programs that start a kivo, a browser or an install. A compiler,
# CMake and GoogleTest are all they need.
unit:
	./scripts/setup unit
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/test -j $(JOBS) --target kivo_unit_tests
	ctest --test-dir build/test --output-on-failure -j $(JOBS) -L '^unit$$' --no-tests=error

build-release:
	./scripts/setup run
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build/release -j $(JOBS)
	@touch build/release/built.stamp

build-test:
	./scripts/setup test
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/test -j $(JOBS)

build-asan: build-test
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_SANITIZE=address,undefined
	cmake --build build/asan -j $(JOBS)

# Only what `ctest -L threads` runs there.
build-tsan: build-test
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS) --target kivo kivo_threaded_tests

# Built as the user, installed as root: a build by root would leave build/ to root, where the
# user's next `make` can't write. So root installs only a build that is there and newer than
# every source. Stripped, as the package is.
#
# What `make install` wrote, kept apart from install_manifest.txt, which every install of the
# release tree rewrites (CPack's for `make package` too, with the package's paths). Removed
# once uninstalled, so that a second `make uninstall` can't take files someone else put there.
#
# As root, what the install writes into the user's build tree (that record, the manifest, the
# list of directories it made, the staged unit) is handed to the tree's owner when it ends,
# also when it fails: the user's next `make package` or `make` writes there again.
INSTALLED = build/release/installed.txt
GIVE_BACK = [ "$$(id -u)" != 0 ] || [ "$$(stat -L -c %u build/release)" = 0 ] || \
  find -H build/release -user 0 -exec chown -h --reference=build/release -- {} +
BUILT = $(firstword $(wildcard build/release/built.stamp) build/release/kivo)
install:
	@if [ "$$(id -u)" != 0 ]; then $(MAKE) --no-print-directory build-release; \
	elif [ ! -x build/release/kivo ]; then \
	  echo "Nothing to install: build kivo first with \`make\` as yourself, then run \`sudo make install\`." >&2; \
	  exit 1; \
	elif [ -n "$$(find CMakeLists.txt cmake src packaging -newer $(BUILT) 2>/dev/null | head -n 1)" ]; then \
	  echo "The sources changed since the last build: run \`make\` as yourself, then \`sudo make install\`." >&2; \
	  exit 1; \
	fi
	@trap '$(GIVE_BACK)' EXIT; \
	  echo 'DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)" --strip'; \
	  DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)" --strip && \
	  { printf 'DESTDIR=%s\n' "$(DESTDIR)" && awk 1 build/release/install_manifest.txt && \
	    awk '{ print $$0 "/" }' build/release/install_made_dirs.txt; } \
	  >$(INSTALLED).new && mv -f $(INSTALLED).new $(INSTALLED)

uninstall:
	@[ -f $(INSTALLED) ] || { echo "Nothing to uninstall: $(INSTALLED), which \`make install\` writes, is missing (no install since the last \`make uninstall\`)." >&2; exit 1; }
	@# Another DESTDIR than the install's is refused here, before CMake, whose refusal ends in a trace.
	@absolute() { [ -z "$$1" ] || realpath -ms -- "$$1" | sed 's|^/$$||'; }; \
	  recorded=$$(absolute "$$(sed -n '1s/^DESTDIR=//p' $(INSTALLED))"); \
	  [ "$$recorded" = "$$(absolute "$(DESTDIR)")" ] || { \
	    echo "The last \`make install\` went to $${recorded:+DESTDIR=}$${recorded:-no DESTDIR}: run \`make uninstall\` with the same; nothing removed." >&2; \
	    exit 1; }
	DESTDIR="$(DESTDIR)" cmake -DKIVO_INSTALLED=$(INSTALLED) -P build/release/uninstall.cmake

package: build-release
	@command -v dpkg-shlibdeps >/dev/null || \
	  { echo "make package needs dpkg-dev: sudo apt-get install -y dpkg-dev" >&2; exit 1; }
	cpack -G DEB --config build/release/CPackConfig.cmake -B build/package

browser-setup:
	./scripts/browser-setup install "$(MODE)" $(PORT)

browser-unsetup:
	./scripts/browser-setup remove

# docs/screenshot.png: the page's content in headless Chromium at twice the pixel density, the
# clock held at 09:41 PM.
screenshot: build-release
	./scripts/setup test
	KIVO_BINARY=build/release/kivo node tests/browser/screenshot.js docs/screenshot.png

bench:
	./bench/run $(BENCH_ARGS)

fuzz:
	./scripts/setup fuzz
	cmake -S tests/fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++
	cmake --build build/fuzz -j $(JOBS)
	./tests/fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

test-fresh:
	COMPILER="$(COMPILER)" PREINSTALLED="$(PREINSTALLED)" RUN_AS="$(RUN_AS)" ARCHIVES="$(ARCHIVES)" \
	  ./scripts/test-fresh $(SUITE)

# The header comment, up to its first line that is not a comment.
help:
	@sed -n '/^#/!q; s/^# \{0,1\}//p' $(firstword $(MAKEFILE_LIST))
