/*
 * Instruction counter for the benchmarks on a machine that runs our 32-bit
 * programs under qemu-i386 and has no processor counters: a plugin of
 * qemu's user-mode emulator (loaded with `qemu-i386 -plugin`), built for the
 * host by scripts/insncount.
 *
 * It counts the guest instructions every thread executes. A benchmark asks
 * for the count with a marker call the kernel refuses at once:
 *   write(-1, fd, QX_INSN_MAGIC, which)
 * made through syscall(2) with the descriptor -1 (so it fails with EBADF and
 * does nothing, natively too). Before the call reaches the kernel the plugin
 * writes the count, eight bytes in host order, to descriptor fd (user-mode
 * qemu hands the guest's descriptors to the host as they are): `which` 0 is
 * the calling thread's count, 1 the count of all threads.
 *
 * With the argument answered=PATH it creates PATH at exit when it answered
 * at least one count (the benchmark summary tells counted from timed
 * programs by it).
 *
 * With the argument profile=PATH it also writes, at exit, every translated
 * block's guest address, its instruction count and how often it ran, most
 * executed instructions first (scripts/insncount names their functions).
 *
 * qemu's plugin interface is a C interface of the emulator; the few
 * declarations it takes are written out below (interface version 1, as
 * qemu 7.2 speaks it).
 */
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <unistd.h>

#define QX_EXPORT __attribute__((visibility("default")))
#define QX_INSN_MAGIC 0x51584943u /* "QXIC" */
#define QX_SYS_WRITE_I386 4

typedef uint64_t qx_plugin_id;
struct qx_plugin_tb;
typedef struct {
    const char* target_name;
    struct {
        int min, cur;
    } version;
    bool system_emulation;
    union {
        struct {
            int smp_vcpus, max_vcpus;
        } system;
    };
} qx_plugin_info;

typedef void (*qx_tb_trans_cb)(qx_plugin_id id, struct qx_plugin_tb* tb);
typedef void (*qx_udata_cb)(unsigned int vcpu, void* udata);
typedef void (*qx_atexit_cb)(qx_plugin_id id, void* udata);
typedef void (*qx_syscall_cb)(qx_plugin_id id, unsigned int vcpu, int64_t num, uint64_t a1,
                              uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                              uint64_t a7, uint64_t a8);

/* Resolved in the emulator when it loads the plugin. */
void qemu_plugin_register_vcpu_tb_trans_cb(qx_plugin_id id, qx_tb_trans_cb cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qx_plugin_tb* tb, qx_udata_cb cb, int flags,
                                          void* udata);
void qemu_plugin_register_vcpu_syscall_cb(qx_plugin_id id, qx_syscall_cb cb);
void qemu_plugin_register_atexit_cb(qx_plugin_id id, qx_atexit_cb cb, void* udata);
size_t qemu_plugin_tb_n_insns(const struct qx_plugin_tb* tb);
uint64_t qemu_plugin_tb_vaddr(const struct qx_plugin_tb* tb);

QX_EXPORT int qemu_plugin_version = 1;

/* One translated block: where it starts, how many instructions, how often
 * it ran. The same guest address can be translated more than once. */
struct block {
    uint64_t vaddr;
    uint64_t insns;
    _Atomic uint64_t runs;
    struct block* next;
};

static _Atomic uint64_t all_insns;
static __thread uint64_t thread_insns;
static char* profile_path;
static char* answered_path;
static _Atomic uint64_t answered;
static struct block* blocks;
static pthread_mutex_t blocks_lock = PTHREAD_MUTEX_INITIALIZER;

static void ran(unsigned int vcpu, void* udata) {
    (void)vcpu;
    struct block* b = udata;
    thread_insns += b->insns;
    atomic_fetch_add_explicit(&all_insns, b->insns, memory_order_relaxed);
    if (profile_path)
        atomic_fetch_add_explicit(&b->runs, 1, memory_order_relaxed);
}

static void translated(qx_plugin_id id, struct qx_plugin_tb* tb) {
    (void)id;
    struct block* b = calloc(1, sizeof *b);
    if (!b)
        abort();
    b->vaddr = qemu_plugin_tb_vaddr(tb);
    b->insns = qemu_plugin_tb_n_insns(tb);
    pthread_mutex_lock(&blocks_lock);
    b->next = blocks;
    blocks = b;
    pthread_mutex_unlock(&blocks_lock);
    qemu_plugin_register_vcpu_tb_exec_cb(tb, ran, 0, b);
}

static void syscall_made(qx_plugin_id id, unsigned int vcpu, int64_t num, uint64_t a1,
                         uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                         uint64_t a7, uint64_t a8) {
    (void)id, (void)vcpu, (void)a5, (void)a6, (void)a7, (void)a8;
    if (num != QX_SYS_WRITE_I386 || (uint32_t)a1 != 0xffffffffu || (uint32_t)a3 != QX_INSN_MAGIC)
        return;
    uint64_t v = (uint32_t)a4 == 1 ? atomic_load(&all_insns) : thread_insns;
    if (write((int)(uint32_t)a2, &v, sizeof v) != (ssize_t)sizeof v)
        perror("qxinsn: answering a count");
    else
        atomic_fetch_add(&answered, 1);
}

static int by_weight(const void* x, const void* y) {
    const struct block* a = *(struct block* const*)x;
    const struct block* b = *(struct block* const*)y;
    uint64_t wa = a->insns * a->runs, wb = b->insns * b->runs;
    return wa < wb ? 1 : wa > wb ? -1 : 0;
}

static void at_exit(qx_plugin_id id, void* udata) {
    (void)id, (void)udata;
    if (answered_path && atomic_load(&answered)) {
        FILE* f = fopen(answered_path, "w");
        if (f)
            fclose(f);
    }
    if (!profile_path)
        return;
    size_t n = 0;
    for (struct block* b = blocks; b; b = b->next)
        if (b->runs)
            ++n;
    struct block** v = malloc((n ? n : 1) * sizeof *v);
    FILE* f = fopen(profile_path, "w");
    if (!v || !f) {
        perror("qxinsn: writing the profile");
        return;
    }
    n = 0;
    for (struct block* b = blocks; b; b = b->next)
        if (b->runs)
            v[n++] = b;
    qsort(v, n, sizeof *v, by_weight);
    fprintf(f, "# total %llu\n", (unsigned long long)atomic_load(&all_insns));
    for (size_t i = 0; i < n; ++i)
        fprintf(f, "%llx %llu %llu\n", (unsigned long long)v[i]->vaddr,
                (unsigned long long)v[i]->insns, (unsigned long long)v[i]->runs);
    fclose(f);
    free(v);
}

QX_EXPORT int qemu_plugin_install(qx_plugin_id id, const qx_plugin_info* info, int argc,
                                  char** argv) {
    if (info->system_emulation) {
        fprintf(stderr, "qxinsn: only for user-mode emulation\n");
        return -1;
    }
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "profile=", 8) == 0) {
            profile_path = strdup(argv[i] + 8);
        } else if (strncmp(argv[i], "answered=", 9) == 0) {
            answered_path = strdup(argv[i] + 9);
        } else {
            fprintf(stderr, "qxinsn: unknown argument %s\n", argv[i]);
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
    qemu_plugin_register_vcpu_syscall_cb(id, syscall_made);
    qemu_plugin_register_atexit_cb(id, at_exit, NULL);
    return 0;
}
