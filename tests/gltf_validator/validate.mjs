// Runs the pinned Khronos glTF validator on one file and prints its report as
// JSON. External files resolve beside the model, as a loader would find them.
// Usage: node validate.mjs NODE_MODULES_DIR MODEL
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const [modulesDir, model] = process.argv.slice(2);
const require = createRequire(path.join(modulesDir, 'index.js'));
const validator = require('gltf-validator');

const folder = path.dirname(path.resolve(model));
try {
    const report = await validator.validateBytes(new Uint8Array(fs.readFileSync(model)), {
        uri: path.basename(model),
        maxIssues: 0,
        externalResourceFunction: (uri) => new Promise((resolve, reject) => {
            fs.readFile(path.resolve(folder, decodeURIComponent(uri)), (error, data) =>
                error ? reject(error.toString()) : resolve(new Uint8Array(data)));
        }),
    });
    process.stdout.write(JSON.stringify(report));
} catch (error) {
    process.stderr.write(`validator failed: ${error}\n`);
    process.exit(1);
}
