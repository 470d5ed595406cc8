// The library's own JavaScript build, as the reference the native build must
// match byte for byte. Speaks plain arrays in files, not the LOD wire format.
//
//   node js_oracle.mjs NODE_MODULES simplify DIR ATTRIBUTE_COUNT TARGET_INDEX_COUNT TARGET_ERROR OPTIONS
//     reads DIR/positions.f32, attributes.f32, weights.f32, indices.u32 (little-endian arrays) and
//     writes DIR/result.bin: u32 index count, f32 error, then the indices
//   node js_oracle.mjs NODE_MODULES update DIR ATTRIBUTE_COUNT TARGET_INDEX_COUNT TARGET_ERROR OPTIONS
//     the same with simplifyWithUpdate; result.bin then also holds every vertex's
//     positions and attributes after the call
//   node js_oracle.mjs NODE_MODULES bunny DIR
//     writes the Stanford bunny from the `bunny` package as DIR/positions.f32 and DIR/indices.u32
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';

const [modules, command, dir, ...rest] = process.argv.slice(2);

function readArray(name, Type) {
  const bytes = readFileSync(join(dir, name));
  return new Type(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
}

if (command === 'bunny') {
  const bunny = createRequire(join(modules, 'bunny', 'index.js'))(join(modules, 'bunny'));
  writeFileSync(join(dir, 'positions.f32'), new Float32Array(bunny.positions.flat()));
  writeFileSync(join(dir, 'indices.u32'), new Uint32Array(bunny.cells.flat()));
} else if (command === 'simplify' || command === 'update') {
  const [attributeCount, targetIndexCount, targetError, options] = rest.map(Number);
  const { MeshoptSimplifier } = await import(pathToFileURL(join(modules, 'meshoptimizer', 'meshopt_simplifier.js')).href);
  await MeshoptSimplifier.ready;
  const positions = readArray('positions.f32', Float32Array);
  const attributes = readArray('attributes.f32', Float32Array);
  const weights = Array.from(readArray('weights.f32', Float32Array));
  const indices = readArray('indices.u32', Uint32Array);
  // The wrapper takes option names; map our bits to its names so nothing is lost.
  const names = { 1: 'LockBorder', 64: 'RegularizeLight' };
  const flags = Object.keys(names).filter((bit) => options & bit).map((bit) => names[bit]);
  if (flags.reduce((bits, name) => bits | { LockBorder: 1, RegularizeLight: 64 }[name], 0) !== options) {
    throw new Error(`unsupported options ${options}`);
  }
  const started = process.hrtime.bigint();
  if (command === 'update') {
    const [count, error] = MeshoptSimplifier.simplifyWithUpdate(
      indices, positions, 3, attributes, attributeCount, weights, null, targetIndexCount, Math.fround(targetError), flags);
    const out = new ArrayBuffer(8 + 4 * count + positions.byteLength + attributes.byteLength);
    new DataView(out).setUint32(0, count, true);
    new DataView(out).setFloat32(4, error, true);
    new Uint32Array(out, 8, count).set(indices.subarray(0, count));
    new Float32Array(out, 8 + 4 * count, positions.length).set(positions);
    new Float32Array(out, 8 + 4 * count + positions.byteLength, attributes.length).set(attributes);
    writeFileSync(join(dir, 'result.bin'), new Uint8Array(out));
  } else {
    const [result, error] = MeshoptSimplifier.simplifyWithAttributes(
      indices, positions, 3, attributes, attributeCount, weights, null, targetIndexCount, Math.fround(targetError), flags);
    const out = new ArrayBuffer(8 + 4 * result.length);
    new DataView(out).setUint32(0, result.length, true);
    new DataView(out).setFloat32(4, error, true);
    new Uint32Array(out, 8).set(result);
    writeFileSync(join(dir, 'result.bin'), new Uint8Array(out));
  }
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  writeFileSync(join(dir, 'seconds.txt'), String(elapsed));
} else {
  console.error('usage: node js_oracle.mjs NODE_MODULES (simplify|update DIR A T E O | bunny DIR)');
  process.exit(2);
}
