// Runs the library's WGSL shader on Chromium's software WebGPU adapter
// (SwiftShader) and compares the spins and local fields it writes with those
// of the CPU transcription, which the dump program computed for the same
// problem, start state and steps. Exits 77 (skipped) without /usr/bin/chromium.
//
// usage: node run_gpu.mjs WGSL_DUMP_PROGRAM WORK_DIR
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const chromium = "/usr/bin/chromium";
const [dump, work] = process.argv.slice(2);
if (!dump || !work) {
  console.error("usage: node run_gpu.mjs WGSL_DUMP_PROGRAM WORK_DIR");
  process.exit(2);
}
if (!fs.existsSync(chromium)) {
  console.log(`skipped: ${chromium} is absent`);
  process.exit(77);
}

// Installed only when a browser is there to drive.
const here = path.dirname(new URL(import.meta.url).pathname);
execFileSync("npm", ["ci", "--no-audit", "--no-fund", "--ignore-scripts"], { cwd: here, stdio: "inherit" });
const { default: puppeteer } = await import("puppeteer-core");

fs.mkdirSync(work, { recursive: true });
const runFile = path.join(work, "gpu.json");
execFileSync(dump, ["gpu", runFile], { stdio: "inherit" });
const run = JSON.parse(fs.readFileSync(runFile, "utf8"));
const page0 = path.join(work, "blank.html");
fs.writeFileSync(page0, "<!doctype html><title>quorvel shader run</title>\n");

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  args: [
    "--no-sandbox", "--enable-unsafe-webgpu", "--enable-features=Vulkan",
    "--use-webgpu-adapter=swiftshader", "--use-angle=swiftshader",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--no-first-run",
  ],
});

let result;
try {
  const page = await browser.newPage();
  page.on("console", m => console.log(`page: ${m.text()}`));
  await page.goto(pathToFileURL(page0).href);
  result = await page.evaluate(async run => {
    if (!navigator.gpu) return { error: "navigator.gpu is missing" };
    const adapter = await navigator.gpu.requestAdapter();
    if (!adapter) return { error: "no WebGPU adapter" };
    const device = await adapter.requestDevice();
    const errors = [];
    device.addEventListener("uncapturederror", e => errors.push(String(e.error.message)));
    device.pushErrorScope("validation");
    const module = device.createShaderModule({ code: run.shader });
    const info = await module.getCompilationInfo();
    const messages = info.messages.filter(m => m.type === "error").map(m => `${m.lineNum}: ${m.message}`);
    if (messages.length) return { error: `shader errors: ${messages.join("; ")}` };
    const pipeline = device.createComputePipeline({ layout: "auto", compute: { module, entryPoint: "sweep" } });

    const S = GPUBufferUsage.STORAGE, C = GPUBufferUsage.COPY_SRC, D = GPUBufferUsage.COPY_DST;
    const buffer = (typed, usage) => {
      const b = device.createBuffer({ size: Math.max(4, typed.byteLength), usage, mappedAtCreation: true });
      new typed.constructor(b.getMappedRange()).set(typed);
      b.unmap();
      return b;
    };
    const nbr = buffer(new Uint32Array(run.nbr), S);
    const w = buffer(new Float32Array(run.w), S);
    const h = buffer(new Float32Array(run.h), S);
    const spin = buffer(new Int32Array(run.spins), S | C);
    const dbg = buffer(new Float32Array(run.n), S | C);
    const classes = run.classes.map(members => {
      const cls = buffer(new Uint32Array(members), S);
      const params = device.createBuffer({ size: 32, usage: GPUBufferUsage.UNIFORM | D });
      const group = device.createBindGroup({
        layout: pipeline.getBindGroupLayout(0),
        entries: [params, nbr, w, h, cls, spin, dbg].map((b, i) => ({ binding: i, resource: { buffer: b } })),
      });
      return { len: members.length, params, group };
    });

    for (let step = 0; step < run.sweeps; ++step) {
      const encoder = device.createCommandEncoder();
      for (const c of classes) {
        const bytes = new ArrayBuffer(32);
        new Uint32Array(bytes, 0, 4).set([run.n, run.k, c.len, step]);
        new Float32Array(bytes, 16, 4).set([run.beta, 0, 0, 0]);
        device.queue.writeBuffer(c.params, 0, bytes);
      }
      // One pass per class: each dispatch sees the spins the previous one wrote.
      // The parameter writes above precede this submit in queue order, and
      // each class has its own parameter buffer.
      for (const c of classes) {
        const pass = encoder.beginComputePass();
        pass.setPipeline(pipeline);
        pass.setBindGroup(0, c.group);
        pass.dispatchWorkgroups(Math.ceil(c.len / 64));
        pass.end();
      }
      device.queue.submit([encoder.finish()]);
    }

    const read = async (src, bytes, Ctor) => {
      const staging = device.createBuffer({ size: bytes, usage: GPUBufferUsage.MAP_READ | D });
      const encoder = device.createCommandEncoder();
      encoder.copyBufferToBuffer(src, 0, staging, 0, bytes);
      device.queue.submit([encoder.finish()]);
      await staging.mapAsync(GPUMapMode.READ);
      return Array.from(new Ctor(staging.getMappedRange().slice(0)));
    };
    const spins = await read(spin, run.n * 4, Int32Array);
    const fields = await read(dbg, run.n * 4, Float32Array);
    const scope = await device.popErrorScope();
    if (scope) errors.push(scope.message);
    return { architecture: adapter.info?.architecture ?? "", spins, fields, errors };
  }, run);
} finally {
  await browser.close();
}

if (result.error) {
  console.error(`FAILED: ${result.error}`);
  process.exit(1);
}
console.log(`adapter architecture: ${result.architecture}`);
let failed = 0;
for (const e of result.errors) {
  console.error(`FAILED: WebGPU error: ${e}`);
  ++failed;
}
let spinDiff = 0, fieldDiff = 0;
for (let i = 0; i < run.n; ++i) {
  if (result.spins[i] !== run.expected_spins[i]) ++spinDiff;
  if (result.fields[i] !== Math.fround(run.expected_dbg[i])) ++fieldDiff;
}
// Every update of every sweep must agree: the fields involve only exact f32
// sums of +-w, and a draw can differ only if the GPU's exp lands the
// probability on the other side of a 24-bit uniform, which is vanishingly rare.
if (spinDiff) console.error(`FAILED: ${spinDiff} of ${run.n} spins differ from the transcription`);
if (fieldDiff) console.error(`FAILED: ${fieldDiff} of ${run.n} fields differ from the transcription`);
failed += (spinDiff ? 1 : 0) + (fieldDiff ? 1 : 0);
const flipped = run.spins.filter((s, i) => s !== result.spins[i]).length;
console.log(`${run.sweeps} sweeps over ${run.n} spins in ${run.classes.length} classes; ${flipped} spins changed from the start`);
console.log(`gpu: ${failed === 0 ? 1 : 0} passed, ${failed === 0 ? 0 : 1} failed`);
process.exit(failed === 0 ? 0 : 1);
