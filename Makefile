# corvane: each target first installs what it needs (.ci/setup), and only that: `make example` only
# what building the package needs, `make test` the test tools too.
JOBS ?= $(shell nproc)
CMAKE ?= /usr/bin/cmake
BUILD ?= build/dev
FUZZ_SECONDS ?= 60
# The clang of the fuzz build and clang-tidy: one the release ships (16 on Debian 12, 19 on Debian 13).
CLANG_VERSION ?= $(shell bash .ci/clang-version)
# The suites that exercise threads: the runtime, the HTTP client, its connection limits, pool and idle connections, the token
# cache, the failover loops and open streams; the fork tests (Forked*) only say why they skip.
TSAN_FILTER ?= Forked*:Runtime*:FairMutex*:Wakeup*:HttpClient*:ProxyEnvironment*:Failover*:ChatCompletionsStreamReader*:MessagesStreamReader*:SendProviderRequest*:JsonClient*:AsyncOnceCell*:TokenCredential*:GcpTokenSource*:GcloudTool*:ConnectionLimits*:ConnectionPool*:ReadAhead*:IdleConnections*
PY := .venv/bin/python

.PHONY: all setup setup-test setup-fuzz setup-bench setup-lint setup-format build install test cpp-test py-test \
  example asan tsan fuzz fuzz-configure bench bench-configure bench-peers format lint clean

all: build

setup:
	@bash .ci/setup

setup-test setup-bench setup-format:
	@bash .ci/setup $(@:setup-%=%)

setup-fuzz setup-lint:
	@CLANG_VERSION=$(CLANG_VERSION) bash .ci/setup $(@:setup-%=%)

$(BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$$(command -v python3)

# The development build: the library, the extension module and the C++ test binary.
build: setup-test $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS)

cpp-test: build
	$(BUILD)/corvane_tests --gtest_brief=1

# Builds the package and installs it into .venv.
install: setup
	$(PY) -m pip install -q --no-build-isolation .

py-test: setup-test install
	$(PY) -m pytest -q tests/python

# The runnable tour: a mock provider on 127.0.0.1, a roster pointing at it, every kind of call.
example: install
	$(PY) examples/quickstart.py

test: cpp-test py-test

asan: setup-test
	$(CMAKE) -S . -B build/asan -G Ninja -DCORVANE_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Debug \
	  -DCORVANE_SANITIZE=address,undefined
	$(CMAKE) --build build/asan -j $(JOBS) --target corvane_tests
	ASAN_OPTIONS=detect_leaks=1 build/asan/corvane_tests --gtest_brief=1

tsan: setup-test
	$(CMAKE) -S . -B build/tsan -G Ninja -DCORVANE_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCORVANE_SANITIZE=thread
	$(CMAKE) --build build/tsan -j $(JOBS) --target corvane_tests
	TSAN_OPTIONS=halt_on_error=1 build/tsan/corvane_tests --gtest_brief=1 --gtest_filter='$(TSAN_FILTER)'

# libFuzzer targets, built with clang; each runs FUZZ_SECONDS on a corpus kept under build/.
fuzz-configure: setup-fuzz
	CC=clang-$(CLANG_VERSION) CXX=clang++-$(CLANG_VERSION) $(CMAKE) -S . -B build/fuzz -G Ninja \
	  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_FUZZ=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=address,undefined

fuzz: fuzz-configure
	$(CMAKE) --build build/fuzz -j $(JOBS)
	@for f in fuzz/*_fuzz.cc; do \
	  [ -e "$$f" ] || continue; \
	  name=$$(basename $$f .cc); mkdir -p build/fuzz/corpus-$$name; \
	  seeds=fuzz/seeds/$$name; [ -d $$seeds ] || seeds=; \
	  echo "fuzzing $$name for $(FUZZ_SECONDS)s"; \
	  build/fuzz/$$name -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	    build/fuzz/corpus-$$name $$seeds || exit 1; \
	done

bench-configure: setup-bench
	$(CMAKE) -S . -B build/bench -G Ninja -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_MODULE=OFF \
	  -DCORVANE_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release

bench: bench-configure
	$(CMAKE) --build build/bench -j $(JOBS)
	@for b in build/bench/*_bench; do echo "== $$b"; $$b || exit 1; done
	$(MAKE) bench-peers

# corvane beside the openai SDK, LiteLLM and a bare http.client, on one loopback mock. The peers are
# installed here only (pinned); the tests never need them.
bench-peers: install
	$(PY) -m pip install -q -r bench/peers/requirements.txt
	$(PY) bench/peers/run.py

# clang-tidy parses the GCC build's commands; it needs Asio's coroutine support spelled out and, before
# clang 19, the concepts level that libstdc++ asks of std::expected announced (as the fuzz build does).
CONCEPTS_HINT = $(shell printf '#if __cpp_concepts < 202002L\nlow\n#endif\n' | clang++-$(CLANG_VERSION) -std=c++2b -E -P -x c++ - \
  | grep -q low && echo -U__cpp_concepts -D__cpp_concepts=202002L)
TIDY_ARGS = -std=c++2b $(CONCEPTS_HINT) -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1
SOURCES = $(shell git ls-files --cached --others --exclude-standard '*.cc' '*.h')

format: setup-format
	clang-format -i $(SOURCES)

# Every file each build compiles (from its compile database), in parallel. Generated sources are
# not ours to lint; the library's own sources are linted once, from the main build.
TIDY = run-clang-tidy-$(CLANG_VERSION) -quiet -j $(JOBS) $(addprefix -extra-arg=,$(TIDY_ARGS))
lint: setup-lint build bench-configure fuzz-configure
	@for pair in "$(BUILD) (src|bindings|tests)" "build/bench bench" "build/fuzz fuzz"; do \
	  set -- $$pair; \
	  $(TIDY) -p $$1 '$(CURDIR)/'"$$2/" > $$1/lint.log 2>&1 \
	    || { grep -E 'error|warning' $$1/lint.log | grep -v 'warnings generated' | sort -u; exit 1; }; \
	done

clean:
	rm -rf build
