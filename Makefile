# Entry points of the repository. The catkin workspace lives in $(WS); this
# repository is linked into its src/ folder, so the packages build exactly as
# they would when cloned into any other catkin workspace.

WS        ?= $(CURDIR)/.ws
BENCH_WS  ?= $(CURDIR)/.ws-bench
UNDERLAY_WS ?= $(CURDIR)/.ws-underlay
BUILD_TYPE ?= RelWithDebInfo
JOBS      ?= $(shell nproc)
# Whether the workspace gets the bundled message packages (interfaces/bundled):
# auto links each one the system lacks (all three on Debian, none on a ROS
# distribution that ships them); yes links all three, no none.
BUNDLED_MSGS ?= auto
export BUNDLED_MSGS
# The ROS tools are Debian's, in /usr/bin, and need Debian's python3: another
# python3 earlier on the caller's PATH (pyenv, a virtualenv) has no ROS modules.
export PATH := /usr/bin:$(PATH)
# pipefail keeps a filtered build failing when the build fails.
SHELL := /bin/bash
# WERROR=1 (as CI builds): every compiler warning of the two packages fails
# the build, in every workspace make builds (test, sanitize, bench, underlay).
WERROR ?=
export WERROR
CMAKE_WERROR = -DTESSERA_WERROR=$(if $(WERROR),ON,OFF)

# The compile commands are kept for make tidy.
CATKIN_MAKE = cd $(WS) && catkin_make -DPYTHON_EXECUTABLE=/usr/bin/python3 \
              -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_WERROR) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
IN_WS       = . $(WS)/devel/setup.sh &&

.PHONY: all deps workspace build lint test test-underlay run bench fuzz soak soak-memory soak-build sanitize sanitize-asan sanitize-tsan format-check format tidy clean

all: build

deps:
	@scripts/install-deps

workspace:
	@scripts/link-workspace $(WS) $(BUNDLED_MSGS)

build: deps workspace
	$(CATKIN_MAKE) -j$(JOBS)

# catkin_lint at its strictest over every package of the repository, the
# bundled ones included, with the ROS packages this machine has and again
# with every package the launch files start (scripts/lint): the same
# verdict whether rviz, say, is installed or not.
lint: deps
	scripts/lint

# Test binaries run TEST_JOBS at a time: each has its own rosmaster on a free
# port, its simulators on loopback addresses of their own and free ports for
# the rest, and most of their time goes to waiting on the clock, not the CPU.
# Each binary's output comes whole when it ends (--output-sync), so the logs
# stay readable. TEST_JOBS=1 runs them one after another.
TEST_JOBS ?= 2
export TEST_JOBS
test: lint build
	$(CATKIN_MAKE) -j$(JOBS) tests
	@rm -rf $(WS)/build/test_results
	$(CATKIN_MAKE) -j$(TEST_JOBS) --output-sync=target run_tests
	cd $(WS) && catkin_test_results --verbose build/test_results
	@$(MAKE) --no-print-directory test-underlay

# The packages as a user of a ROS distribution builds them (scripts/test-underlay):
# on an install space of the message packages, installed, and run from there.
test-underlay: deps
	JOBS=$(JOBS) scripts/test-underlay $(UNDERLAY_WS)

# Runs the node. Without ROBOT_IP it runs against the bundled controller
# simulator; with ROBOT_IP=<address> against that controller. ARGS are further
# launch arguments (make run ARGS="sim_version:=1.8 prefix:=left_"). The build
# before it shows only what it compiles and what fails, so an up-to-date
# workspace starts at once and quietly.
run: deps workspace
	@set -o pipefail; $(CATKIN_MAKE) -j$(JOBS) 2>&1 | { grep -v -E "$(BUILD_CHATTER)" || true; }
ifdef ROBOT_IP
	@$(IN_WS) roslaunch tessera corvid.launch robot_ip:=$(ROBOT_IP) $(ARGS)
else
	@$(IN_WS) roslaunch tessera corvid_sim.launch $(ARGS)
endif

# Lines of catkin_make and make that every build prints, also one with nothing to do.
BUILD_CHATTER = ^(Base path|Source space|Build space|Devel space|Install space|\#\#\#\#|-- |\[ *[0-9]+%\] Built target|make(\[[0-9]+\])?: (Entering|Leaving) directory|Scanning dependencies)|^$$

# Benchmarks build in Release mode in a workspace of their own ($(BENCH_WS)),
# so they do not rebuild the test workspace; they run one at a time and end
# with one table, whose last line is the path of the same figures as JSON.
bench: deps
	@scripts/link-workspace $(BENCH_WS) $(BUNDLED_MSGS)
	cd $(BENCH_WS) && catkin_make -DPYTHON_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE=Release $(CMAKE_WERROR) \
	  -j$(JOBS) all tessera_benchmarks
	@scripts/run-benchmarks $(BENCH_WS)

FUZZ_SECONDS ?= 60
fuzz: deps
	@scripts/install-deps clang libclang-rt-14-dev
	scripts/run-fuzzers $(FUZZ_SECONDS)

# Soaks, outside make test: trajectories back to back under random controller
# faults (SOAK_MINUTES, default 30; SOAK_SEED repeats a run), and the node's
# resident memory while it streams at 500 Hz (SOAK_MINUTES, default 10).
soak: soak-build
	$(IN_WS) $(WS)/devel/lib/tessera/corvid_soak --minutes $(or $(SOAK_MINUTES),30) $(if $(SOAK_SEED),--seed $(SOAK_SEED))
soak-memory: soak-build
	$(IN_WS) $(WS)/devel/lib/tessera/corvid_memory_soak --minutes $(or $(SOAK_MINUTES),10)
soak-build: build
	$(CATKIN_MAKE) -j$(JOBS) tessera_soaks

# The suite of `make test` under AddressSanitizer with UndefinedBehaviorSanitizer
# (workspace .ws-asan) and then under ThreadSanitizer (.ws-tsan); any report
# fails it. Both run even when the first fails.
sanitize: deps
	@scripts/install-deps clang-14 libclang-rt-14-dev
	@status=0; for kind in asan tsan; do JOBS=$(JOBS) scripts/run-sanitized $$kind || status=1; done; exit $$status

sanitize-asan sanitize-tsan: sanitize-%: deps
	@scripts/install-deps clang-14 libclang-rt-14-dev
	JOBS=$(JOBS) scripts/run-sanitized $*

# Every C and C++ file git tracks against .clang-format, with Debian's
# clang-format 14 (scripts/format-check): format-check names the files it
# would change and fails if there is any; format rewrites them in place.
format-check:
	@scripts/install-deps clang-format-14
	scripts/format-check
format:
	@scripts/install-deps clang-format-14
	scripts/format-check --fix

# clang-tidy with the checks of .clang-tidy (bugs, not style) over the sources
# of both packages, in parallel, on the compile commands of the build;
# any finding fails it (scripts/run-clang-tidy).
tidy: build
	@scripts/install-deps clang-tidy-14
	JOBS=$(JOBS) scripts/run-clang-tidy $(WS)

clean:
	rm -rf $(WS) $(BENCH_WS) $(UNDERLAY_WS) .ws-asan .ws-tsan
