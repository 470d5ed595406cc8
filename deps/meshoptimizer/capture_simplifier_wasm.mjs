// Writes the WebAssembly module that meshoptimizer's simplifier hands to the
// WebAssembly loader, byte for byte, so the native build translates exactly
// what the JavaScript build runs. The package's own unpacking is used as is.
//
// usage: node capture_simplifier_wasm.mjs NODE_MODULES_DIR OUTPUT.wasm
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [modulesDir, outputPath] = process.argv.slice(2);
if (!modulesDir || !outputPath) {
  console.error('usage: node capture_simplifier_wasm.mjs NODE_MODULES_DIR OUTPUT.wasm');
  process.exit(2);
}

const captured = [];
const instantiate = WebAssembly.instantiate;
WebAssembly.instantiate = function (source, imports) {
  captured.push(new Uint8Array(source instanceof ArrayBuffer ? source.slice(0) : source.buffer.slice(0)));
  return instantiate.call(this, source, imports);
};

const url = pathToFileURL(join(modulesDir, 'meshoptimizer', 'meshopt_simplifier.js'));
const { MeshoptSimplifier } = await import(url.href);
await MeshoptSimplifier.ready;
WebAssembly.instantiate = instantiate;

if (captured.length !== 1) {
  console.error(`expected the simplifier to load one WebAssembly module, saw ${captured.length}`);
  process.exit(1);
}
writeFileSync(outputPath, captured[0]);
