// The rewrite of wasm2c's output accepts the pinned module's translation and
// refuses, with a line saying what differs, any translation whose shape it
// does not know: a build must never compile a half-rewritten module.
//
// usage: node tune_translation_test.mjs TUNE_TRANSLATION.mjs RAW_TRANSLATION.c
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [tuneScript, rawPath] = process.argv.slice(2);
const raw = readFileSync(rawPath, 'utf8');
const scratch = mkdtempSync(join(tmpdir(), 'qova-tune-'));
let failures = 0;

function replaceOnce(text, from, to) {
  const at = text.indexOf(from);
  if (at < 0)
    throw new Error(`the fixture's anchor is missing: ${from}`);
  return text.slice(0, at) + to + text.slice(at + from.length);
}

// Replaces `from` inside the definition of function `name` only.
function replaceInFunction(text, name, from, to) {
  const start = text.search(new RegExp(`^static \\w+ ${name}\\(Z_\\w+_instance_t\\* instance`, 'm'));
  if (start < 0)
    throw new Error(`the fixture's function is missing: ${name}`);
  const end = text.indexOf('\n}\n', start);
  return text.slice(0, start) + replaceOnce(text.slice(start, end), from, to) + text.slice(end);
}

function run(source) {
  const input = join(scratch, 'in.c');
  const output = join(scratch, 'out.c');
  rmSync(output, { force: true });
  writeFileSync(input, source);
  const result = spawnSync(process.execPath, [tuneScript, input, output], { encoding: 'utf8' });
  let written = null;
  try {
    written = readFileSync(output, 'utf8');
  } catch {}
  return { status: result.status, stderr: result.stderr, written };
}

function check(name, ok, detail) {
  if (!ok) {
    ++failures;
    console.error(`FAIL ${name}: ${detail}`);
  } else {
    console.log(`ok   ${name}`);
  }
}

// The pinned translation: every rewrite is made.
{
  const { status, stderr, written } = run(raw);
  check('pinned translation is rewritten', status === 0 && written !== null, `status ${status}: ${stderr}`);
  if (written !== null) {
    check('no forced reads are left', !written.includes('wasm_asm("" ::"r"(result))'), 'an empty asm remains');
    check('no access rereads the base',
      !/\b(?:i32|i64|f32|f64)_(?:load|store)\w*\(&instance->w2c_memory, \(u64\)/.test(written),
      'an access still takes the memory instead of the base');
    check('the module\'s memcpy and memset stay behind the host\'s',
      written.includes('static u32 w2c_f22_in_module(') && written.includes('static u32 w2c_f23_in_module(') &&
        written.includes('memcpy(instance->w2c_memory.data + w2c_p0') &&
        written.includes('memset(instance->w2c_memory.data + w2c_p0'),
      'a host copy is missing');
    check('the rewrite is deterministic', run(raw).written === written, 'two runs wrote different files');
  }
}

// Translations it must refuse, and what its line must name.
const refusals = [
  ['forced reads already gone', (s) => s.replaceAll('wasm_asm("" ::"r"(result));', ''), 'forced reads'],
  ['depth counter written differently',
    (s) => replaceOnce(s, '#if WASM_RT_USE_STACK_DEPTH_COUNT\n#define FUNC_PROLOGUE', '#if 1\n#define FUNC_PROLOGUE'),
    'depth counter'],
  ['one more memory access',
    (s) => replaceOnce(s, '  FUNC_EPILOGUE;\n  return w2c_i0;\n}\n\nstatic u32 w2c_f23(',
      '  w2c_i0 = i32_load(&instance->w2c_memory, (u64)(w2c_i0));\n  FUNC_EPILOGUE;\n  return w2c_i0;\n}\n\nstatic u32 w2c_f23('),
    'memory accesses'],
  ['memcpy not the known one', (s) => replaceInFunction(s, 'w2c_f22', 'w2c_i1 = 4294967280u;', 'w2c_i1 = 4294967284u;'),
    'w2c_f22 is not the expected function'],
  ['memset missing', (s) => s.replaceAll('w2c_f23(', 'w2c_f23x('), 'w2c_f23 not found'],
  ['a function the sandbox calls recurses',
    (s) => replaceOnce(s, 'static u32 w2c_f24(Z_meshopt_instance_t* instance, u32 w2c_p0) {\n',
      'static u32 w2c_f24(Z_meshopt_instance_t* instance, u32 w2c_p0) {\n  if (w2c_p0 == 0) w2c_meshopt_simplifyWithAttributes(instance, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);\n'),
    'recursion through'],
];
for (const [name, mutate, named] of refusals) {
  const { status, stderr, written } = run(mutate(raw));
  check(`refused: ${name}`, status === 1 && written === null && stderr.includes(named) &&
    stderr.includes('does not have the expected shape'), `status ${status}, output ${written === null ? 'none' : 'written'}: ${stderr}`);
}

rmSync(scratch, { recursive: true, force: true });
process.exit(failures === 0 ? 0 : 1);
