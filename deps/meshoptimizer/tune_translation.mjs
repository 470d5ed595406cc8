// Rewrites wasm2c's C translation of the simplifier module into C that
// compilers can optimize, without changing what any valid run computes.
// wasm2c 1.0.32 (Debian 12's) is all we can use, and its output costs about a
// third over a native build for reasons that are mechanical:
//
// - Every load is followed by an empty asm that forces the value into a
//   general register: a dead move after each float load, and no folding of the
//   load into the instruction that uses it. The asm only exists so that an
//   unused load still faults; a load whose value is used faults anyway, and a
//   valid run never reads outside its memory. Removed.
// - Each access reads the memory's base from the instance again, since a store
//   through a byte pointer may alias it. This runtime never moves linear memory
//   (growth only opens more of a fixed reservation), so each function reads the
//   base once. Bounds checks, where translated in, still read the live size.
// - The module's own memcpy and memset copy a word at a time. Where both
//   ranges lie inside memory and do not overlap, the host's give the same
//   bytes; anything else goes to the module's own code, traps included.
// - The call-depth counter guards recursion, and the functions the program
//   reaches do not recurse (checked below), so it is dropped.
//
// The module's hash and the wasm2c version are pinned, so the shape of the
// input is known: every rewrite is counted, and any other count fails the build.
//
// usage: node tune_translation.mjs INPUT.c OUTPUT.c
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';

const [inputPath, outputPath] = process.argv.slice(2);
if (!inputPath || !outputPath) {
  console.error('usage: node tune_translation.mjs INPUT.c OUTPUT.c');
  process.exit(2);
}

function fail(message) {
  console.error(`tune_translation: ${inputPath}: ${message}`);
  console.error('tune_translation: the translation does not have the expected shape (wasm2c or the module changed)');
  process.exit(1);
}

// Counts of the pinned module as wasm2c 1.0.32 translates it.
const kExpected = {
  forcedReads: 2,            // the empty asm in the little- and big-endian load definitions
  depthCounter: 1,           // the prologue and epilogue definitions
  accesses: 1978,            // loads and stores of linear memory
  functionsWithBase: 23,     // functions that access linear memory
  hostCopies: 2,             // the module's memcpy and memset
};
// The module's memcpy and memset, by the SHA-256 of their definitions (after
// the rewrites above) with the module's name taken out.
const kHostCopies = [
  {
    name: 'w2c_f22',
    sha256: '5a6fb0de4f12d2f106b92c82359ae1bea32025097a3026c16aadf1711e27e4c0',
    body: (self) =>
      `  const u64 size = instance->w2c_memory.size;\n` +
      `  if ((u64)w2c_p0 + w2c_p2 <= size && (u64)w2c_p1 + w2c_p2 <= size &&\n` +
      `      ((u64)w2c_p0 + w2c_p2 <= w2c_p1 || (u64)w2c_p1 + w2c_p2 <= w2c_p0)) {\n` +
      `    memcpy(instance->w2c_memory.data + w2c_p0, instance->w2c_memory.data + w2c_p1, w2c_p2);\n` +
      `    return w2c_p0;\n` +
      `  }\n` +
      `  return ${self}(instance, w2c_p0, w2c_p1, w2c_p2);\n`,
  },
  {
    name: 'w2c_f23',
    sha256: '739657cfc6534586f9f05bc56198da2c0c7a5e101967d8e82b090b175915bd47',
    body: (self) =>
      `  if ((u64)w2c_p0 + w2c_p2 <= instance->w2c_memory.size) {\n` +
      `    memset(instance->w2c_memory.data + w2c_p0, (u8)w2c_p1, w2c_p2);\n` +
      `    return w2c_p0;\n` +
      `  }\n` +
      `  return ${self}(instance, w2c_p0, w2c_p1, w2c_p2);\n`,
  },
];
// The exports the sandbox calls: the depth counter may only go if nothing they
// reach can recurse.
const kCalledExports = ['w2c___wasm_call_ctors', 'w2c_sbrk', 'w2c_meshopt_simplifyWithAttributes',
  'w2c_meshopt_simplifyWithUpdate'];

let source = readFileSync(inputPath, 'utf8');

function replaceCounted(pattern, replacement, expected, what) {
  let count = 0;
  source = source.replace(pattern, (...match) => {
    ++count;
    return typeof replacement === 'function' ? replacement(...match) : replacement;
  });
  if (count !== expected)
    fail(`${what}: expected ${expected}, found ${count}`);
}

// 1. No forced reads.
replaceCounted(/^ *wasm_asm\(""\s*::"r"\(result\)\);\s*\\\n/gm, '', kExpected.forcedReads, 'forced reads');

// 2. No call-depth counter (after the recursion check below has passed).
replaceCounted(/^#if WASM_RT_USE_STACK_DEPTH_COUNT\n#define FUNC_PROLOGUE/m,
  '#if 0 /* nothing reachable recurses */\n#define FUNC_PROLOGUE', kExpected.depthCounter, 'depth counter');

// Loads and stores that take the base as an argument, placed after wasm2c's own.
const baseAccessors = `
/* Loads and stores from a base read once per function. */
#if WABT_BIG_ENDIAN
#error "the tuned translation is little-endian only"
#endif
#define DEFINE_BASE_LOAD(name, t1, t2, t3)                                   \\
  static inline t3 name##_at(wasm_rt_memory_t* mem, u8* base, u64 addr) {   \\
    MEMCHECK(mem, addr, t1);                                                 \\
    t1 result;                                                               \\
    wasm_rt_memcpy(&result, base + addr, sizeof(t1));                        \\
    return (t3)(t2)result;                                                   \\
  }
#define DEFINE_BASE_STORE(name, t1, t2)                                              \\
  static inline void name##_at(wasm_rt_memory_t* mem, u8* base, u64 addr, t2 value) { \\
    MEMCHECK(mem, addr, t1);                                                         \\
    t1 wrapped = (t1)value;                                                          \\
    wasm_rt_memcpy(base + addr, &wrapped, sizeof(t1));                               \\
  }
DEFINE_BASE_LOAD(i32_load, u32, u32, u32)
DEFINE_BASE_LOAD(i64_load, u64, u64, u64)
DEFINE_BASE_LOAD(f32_load, f32, f32, f32)
DEFINE_BASE_LOAD(f64_load, f64, f64, f64)
DEFINE_BASE_LOAD(i32_load8_s, s8, s32, u32)
DEFINE_BASE_LOAD(i64_load8_s, s8, s64, u64)
DEFINE_BASE_LOAD(i32_load8_u, u8, u32, u32)
DEFINE_BASE_LOAD(i64_load8_u, u8, u64, u64)
DEFINE_BASE_LOAD(i32_load16_s, s16, s32, u32)
DEFINE_BASE_LOAD(i64_load16_s, s16, s64, u64)
DEFINE_BASE_LOAD(i32_load16_u, u16, u32, u32)
DEFINE_BASE_LOAD(i64_load16_u, u16, u64, u64)
DEFINE_BASE_LOAD(i64_load32_s, s32, s64, u64)
DEFINE_BASE_LOAD(i64_load32_u, u32, u64, u64)
DEFINE_BASE_STORE(i32_store, u32, u32)
DEFINE_BASE_STORE(i64_store, u64, u64)
DEFINE_BASE_STORE(f32_store, f32, f32)
DEFINE_BASE_STORE(f64_store, f64, f64)
DEFINE_BASE_STORE(i32_store8, u8, u32)
DEFINE_BASE_STORE(i32_store16, u16, u32)
DEFINE_BASE_STORE(i64_store8, u8, u64)
DEFINE_BASE_STORE(i64_store16, u16, u64)
DEFINE_BASE_STORE(i64_store32, u32, u64)
`;
replaceCounted(/^DEFINE_STORE\(i64_store32, u32, u64\)\n/m, (line) => line + baseAccessors, 1, 'accessor definitions');

// Function definitions: signature (which may wrap) up to the opening brace, body up to the closing one.
const functionPattern =
  /^(?:static )?(?:u32|u64|f32|f64|void) (w2c_\w+)\(Z_\w+_instance_t\* instance[^)]*\) \{\n([\s\S]*?)^\}\n/gm;
const accessPattern = /\b((?:i32|i64|f32|f64)_(?:load|store)\w*)\(&instance->w2c_memory, /g;
const callPattern = /\b(w2c_\w+)\(instance\b/g;

// The call graph, for the recursion check. Indirect calls go through the one
// table, whose entries are listed in its element segment.
const calls = new Map();
const tableEntries = [...source.matchAll(/\(wasm_rt_function_ptr_t\)&(w2c_\w+), /g)].map((m) => m[1]);
for (const m of source.matchAll(functionPattern)) {
  const callees = new Set([...m[2].matchAll(callPattern)].map((c) => c[1]));
  if (m[2].includes('CALL_INDIRECT('))
    for (const entry of tableEntries)
      callees.add(entry);
  calls.set(m[1], callees);
}
for (const name of kCalledExports)
  if (!calls.has(name))
    fail(`export ${name} not found`);
const state = new Map(); // 1 on the current path, 2 done
function visit(name, path) {
  if (state.get(name) === 2)
    return;
  if (state.get(name) === 1)
    fail(`recursion through ${[...path, name].join(' -> ')}: the depth counter must stay`);
  state.set(name, 1);
  for (const callee of calls.get(name) ?? [])
    visit(callee, [...path, name]);
  state.set(name, 2);
}
for (const name of kCalledExports)
  visit(name, []);

// 3. The base read once per function.
let accesses = 0;
let functionsWithBase = 0;
source = source.replace(functionPattern, (whole, name, body) => {
  let count = 0;
  const tuned = body.replace(accessPattern, (access, accessor) => {
    ++count;
    return `${accessor}_at(&instance->w2c_memory, w2c_base, `;
  });
  if (count === 0)
    return whole;
  accesses += count;
  ++functionsWithBase;
  const header = whole.slice(0, whole.length - body.length - 2);
  return `${header}  u8* const w2c_base = instance->w2c_memory.data;\n${tuned}}\n`;
});
if (accesses !== kExpected.accesses)
  fail(`memory accesses: expected ${kExpected.accesses}, found ${accesses}`);
if (functionsWithBase !== kExpected.functionsWithBase)
  fail(`functions accessing memory: expected ${kExpected.functionsWithBase}, found ${functionsWithBase}`);
if (/&instance->w2c_memory, \(u64\)/.test(source.replace(/_at\(&instance->w2c_memory, w2c_base, /g, '')))
  fail('a memory access was left with its base reread');

// 4. The host's memcpy and memset in front of the module's own.
let hostCopies = 0;
for (const copy of kHostCopies) {
  const pattern = new RegExp(
    `^static u32 ${copy.name}\\((Z_\\w+_instance_t)\\* instance, u32 w2c_p0, u32 w2c_p1, u32 w2c_p2\\) \\{\\n[\\s\\S]*?^\\}\\n`, 'm');
  const m = source.match(pattern);
  if (!m)
    fail(`${copy.name} not found`);
  const digest = createHash('sha256').update(m[0].replaceAll(m[1], 'INSTANCE')).digest('hex');
  if (digest !== copy.sha256)
    fail(`${copy.name} is not the expected function (SHA-256 ${digest}, expected ${copy.sha256})`);
  const own = `${copy.name}_in_module`;
  const signature = `static u32 %s(${m[1]}* instance, u32 w2c_p0, u32 w2c_p1, u32 w2c_p2)`;
  const replacement = m[0].replace(`static u32 ${copy.name}(`, `static u32 ${own}(`) + '\n' +
    `${signature.replace('%s', copy.name)} {\n${copy.body(own)}}\n`;
  source = source.replace(m[0], replacement);
  ++hostCopies;
}
if (hostCopies !== kExpected.hostCopies)
  fail(`host copies: expected ${kExpected.hostCopies}, found ${hostCopies}`);

writeFileSync(outputPath, source);
