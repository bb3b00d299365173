# Farview: `make run` to start the daemon here, `make test` to run every test.
# Both install what is missing first (Debian packages), then build.

BUILD      ?= build
PORT       ?= 8080
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

# The extra packages the tests use beyond the build's own.
TEST_PACKAGES = clang libclang-rt-14-dev wrk nginx-light nftables chromium chromium-driver prometheus prometheus-alertmanager prometheus-blackbox-exporter python3-aiosmtpd python3-cryptography openssl lintian

.PHONY: all deps deps-test build run test check-sanitize check-asan check-tsan check-release fuzz bench clean package tour screenshots

all: build

deps:
	@scripts/install-deps.sh

deps-test:
	@scripts/install-deps.sh $(TEST_PACKAGES)

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# A local app folder (page images, chart font, fv.cfg) and data folder under
# the build tree, then the daemon in the foreground.
run: build
	@scripts/prepare-app.sh $(BUILD)/app
	@mkdir -p $(BUILD)/data
	@echo "Farview is starting: open http://localhost:$(PORT)/"
	@FARVIEW_APP_DIR=$(CURDIR)/$(BUILD)/app FARVIEW_DATA_DIR=$(CURDIR)/$(BUILD)/data \
		exec $(BUILD)/farview $(PORT)

test: deps-test build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure
	@scripts/tour.sh $(BUILD)

# The end-to-end tour against the installed package (root): builds the
# package, installs it, runs build/tour_tests, then purges it.
tour: deps-test build
	@scripts/tour.sh $(BUILD)

# The whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer,
# then under ThreadSanitizer, each in a build folder of its own. The TSan
# build uses clang, whose -Wthread-safety (an error there, like every
# warning) checks the lock annotations (KELM_GUARDED_BY and friends).
check-sanitize: check-asan check-tsan

check-asan: deps-test
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DFARVIEW_SANITIZE=address >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest -j $(JOBS) --output-on-failure

check-tsan: deps-test
	@cmake -S . -B build-tsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DFARVIEW_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest -j $(JOBS) --output-on-failure

# The README's pictures of the board and the status page, light and dark,
# and a badge: headless Chromium
# (root: the daemon runs in a network namespace of its own) takes them into
# the test artefacts, and they are copied into docs/.
screenshots: deps-test build
	@cd $(BUILD) && ./web_tests --gtest_also_run_disabled_tests --gtest_filter='BoardBrowser.DISABLED_ReadmeScreenshots'
	@cp $(BUILD)/test-artefacts/board-readme-light.png docs/board-light.png
	@cp $(BUILD)/test-artefacts/board-readme-dark.png docs/board-dark.png
	@cd $(BUILD) && ./web_tests --gtest_filter='StatusBrowser.*'
	@cp $(BUILD)/test-artefacts/status-light.png docs/status-light.png
	@cp $(BUILD)/test-artefacts/status-dark.png docs/status-dark.png
	@cp $(BUILD)/test-artefacts/badge-uptime.svg docs/badge-uptime.svg

# A Release build (-O3, NDEBUG) must compile too: build only.
check-release: deps
	@cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-release -j $(JOBS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-release build-package fuzz-build

# The Debian package, farview_<version>_amd64.deb in this folder, from a
# Release build of the programs alone (no tests) in build-package/, with
# Debian's hardening flags (fortify, stack protector, relro, bind now, PIE).
HARDENED = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package:
	@scripts/install-deps.sh dpkg-dev
	@cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DFARVIEW_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
		-DCMAKE_CXX_FLAGS="$$($(HARDENED) CPPFLAGS) $$($(HARDENED) CXXFLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="$$($(HARDENED) LDFLAGS)" >/dev/null
	@cmake --build build-package -j $(JOBS)
	@cd build-package && cpack -G DEB >/dev/null
	@cp build-package/farview_*.deb .
	@ls farview_*.deb

# The fuzz targets under libFuzzer (clang), built in a folder of their own:
# the request reader with the file allowlist, then the glue archive reader,
# each for FUZZ_SECONDS; stops at the first finding. New inputs collect in
# fuzz-build/corpus-TARGET; put a finding into tests/fuzz/corpus/TARGET and
# ctest replays it from then on. The archive's log lines would drown the
# fuzzer's own, so that target runs with its standard output closed.
FUZZ_SECONDS ?= 60
define run_fuzzer
	@mkdir -p fuzz-build/corpus-$(1)
	@echo "== fuzz_$(1) for $(FUZZ_SECONDS) s"
	@fuzz-build/fuzz_$(1) -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $(2) \
		fuzz-build/corpus-$(1) tests/fuzz/corpus/$(1)
endef
.PHONY: bench-http
fuzz: deps-test
	@cmake -S tests/fuzz -B fuzz-build -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build fuzz-build -j $(JOBS)
	$(call run_fuzzer,http_request,-max_len=20000)
	$(call run_fuzzer,glue_file,-max_len=4096 -close_fd_mask=1)
	$(call run_fuzzer,check_text,-max_len=4096)

# The HTTP server against nginx under wrk: prints requests/s, latencies and
# the ratio (bench/http_load); then the real daemon's front end under a storm
# of reports and 4,096 slow readers (bench/front_end.cpp).
bench-http: deps-test build
	@bench/http_load $(BUILD)
	@$(BUILD)/bench_front_end
