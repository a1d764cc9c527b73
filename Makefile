# Front door of the build. Every target installs what a fresh machine lacks.
#   make run    build and start qxengine on the target root var/target
#               (ROOT=DIR or QXRT_ROOT=DIR: another root; ARGS="...": more
#               arguments for qxengine, such as a VI to open)
#   make build  build qxengine, qxhostproxy, vidump, the fixture VIs, the
#               motion library and the stand-ins, without starting anything
#   make test   build with ASan+UBSan and run every test with ctest
#   make bench  optimised build; run the benchmarks and print their ratios
#   make soak   the test suite several times on a loaded machine (scripts/soak)
# QX_EMULATE=1 forces the emulated mode on a machine that runs 32-bit programs
# natively: the programs are started through qemu-i386 (see scripts/run-tests).

JOBS     ?= $(shell nproc)
TOOLCHAIN = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386-linux.cmake
# The target root: ROOT, else the engine's own variable QXRT_ROOT, else
# var/target.
ROOT     ?= $(if $(QXRT_ROOT),$(QXRT_ROOT),var/target)
# With QX_EMULATE=1 the engine itself is started through qemu-i386; where the
# kernel hands 32-bit programs to qemu (binfmt_misc) it runs transparently.
export QX_EMULATE
EMULATOR  = $(if $(filter 1,$(QX_EMULATE)),qemu-i386,)
# The build runs programs of its own (the motion library's export names): a
# cross build names how it starts them, directly or through qemu-i386.
EMULATOR_DEF = -DCMAKE_CROSSCOMPILING_EMULATOR=$(EMULATOR)

.PHONY: deps run build test bench soak clean

deps:
	@scripts/setup-deps

build/run/build.ninja:
	cmake -S . -B build/run -G Ninja $(TOOLCHAIN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_TESTS=OFF $(EMULATOR_DEF)

# The engine, the host side as a program of its own, the VI file printer, the
# fixture VIs, the motion library and the stand-ins for the controller's
# surroundings (standins/).
build: deps build/run/build.ninja
	cmake --build build/run --target qxengine qxhostproxy vidump vifixtures kqmcdrv standins -j $(JOBS)

# A fresh root gets drive C and the application folder C:\kq-rt\system with
# the default application resource file "qxapp.rsc" written by the fixture
# builder (tools/vifixture); an existing one is kept. Drive C is the folder
# the engine takes: "C" when it exists, else an existing "c", else a new "C".
DRIVEC = $(if $(wildcard $(ROOT)/C),C,$(if $(wildcard $(ROOT)/c),c,C))
APPDIR = $(ROOT)/$(DRIVEC)/kq-rt/system
run: build
	@mkdir -p $(APPDIR)
	@[ -n "$$(find $(APPDIR) -maxdepth 1 -iname qxapp.rsc -print -quit)" ] || \
	  { cp build/run/fixtures/vi/qxapp.rsc $(APPDIR)/qxapp.rsc && echo "installed $(APPDIR)/qxapp.rsc"; }
	exec $(EMULATOR) build/run/qxengine --root $(ROOT) $(ARGS)

test: deps
	@scripts/run-tests

bench: deps
	cmake -S . -B build/bench -G Ninja $(TOOLCHAIN) -DCMAKE_BUILD_TYPE=Release -DQX_TESTS=OFF -DQX_BENCH=ON $(EMULATOR_DEF) >/dev/null
	cmake --build build/bench -j $(JOBS)
	@scripts/run-benchmarks build/bench

# SOAK_ARGS takes scripts/soak's options, e.g. SOAK_ARGS="--rounds 1 -R quillon".
soak: deps
	@scripts/soak $(SOAK_ARGS)

clean:
	rm -rf build
