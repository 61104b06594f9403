# The two commands: `make run` builds and runs kivo, `make test` builds and runs every test.
# Pass options to kivo with ARGS, as in: make run ARGS="-p 8080".
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: run test build-release build-test

run: build-release
	./build/release/kivo $(ARGS)

test: build-test
	ctest --test-dir build/test --output-on-failure -j $(JOBS)

build-release:
	./scripts/setup run
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build/release -j $(JOBS)

build-test:
	./scripts/setup test
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/test -j $(JOBS)
