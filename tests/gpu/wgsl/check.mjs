// Checks the library's compute shader with a real WGSL front end: the text
// must parse, and its entry point, parameter record and bindings must match
// the buffer layout a host binds. Then the parsed shader is interpreted on a
// small problem's buffers and the local fields it records are compared with
// the f32 fields computed here from the same buffers.
//
// usage: node check.mjs WGSL_DUMP_PROGRAM WORK_DIR
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { WgslExec, WgslParser, WgslReflect } from "wgsl_reflect/wgsl_reflect.module.js";

const [dump, work] = process.argv.slice(2);
if (!dump || !work) {
  console.error("usage: node check.mjs WGSL_DUMP_PROGRAM WORK_DIR");
  process.exit(2);
}

let passed = 0;
let failed = 0;
function check(ok, what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    console.error(`FAILED: ${what}`);
  }
}

fs.mkdirSync(work, { recursive: true });
const shaderFile = path.join(work, "shader.wgsl");
const layoutFile = path.join(work, "layout.json");
execFileSync(dump, ["shader", shaderFile], { stdio: "inherit" });
execFileSync(dump, ["layout", layoutFile], { stdio: "inherit" });
const code = fs.readFileSync(shaderFile, "utf8");

// ---- Parse and reflect ------------------------------------------------------

let reflect;
try {
  reflect = new WgslReflect(code);
} catch (e) {
  console.error(`FAILED: the shader does not parse: ${e}`);
  process.exit(1);
}
check(true, "parse");

check(reflect.entry.compute.length === 1, "exactly one compute entry point");
check(reflect.entry.vertex.length === 0 && reflect.entry.fragment.length === 0,
      "no vertex or fragment stage");
const entry = reflect.entry.compute[0];
check(entry && entry.name === "sweep", "the entry point is named sweep");
check(entry && JSON.stringify(entry.workgroupSize) === "[64,1,1]",
      `workgroup size 64, got ${entry && JSON.stringify(entry.workgroupSize)}`);

const params = reflect.getStructInfo("Params");
check(params !== null, "struct Params exists");
if (params) {
  const members = params.members.map(m => `${m.name}:${m.type.name}<${m.type.format?.name}>@${m.offset}`);
  check(JSON.stringify(members) === JSON.stringify(["dims:vec4<u32>@0", "ctl:vec4<f32>@16"]),
        `Params is (dims: vec4<u32>, ctl: vec4<f32>), got ${members}`);
  check(params.size === 32 && params.align === 16, `Params is 32 bytes aligned to 16`);
}

// Binding table: name, resource kind, access, element type.
const expected = [
  [0, "P", "uniform", null, "Params"],
  [1, "nbr", "storage", "read", "u32"],
  [2, "w", "storage", "read", "f32"],
  [3, "h", "storage", "read", "f32"],
  [4, "cls", "storage", "read", "u32"],
  [5, "spin", "storage", "read_write", "i32"],
  [6, "dbg", "storage", "read_write", "f32"],
];
const groups = reflect.getBindGroups();
check(groups.length === 1, `one bind group, got ${groups.length}`);
const group0 = groups[0] ?? [];
check(group0.filter(v => v).length === expected.length, `seven bindings in group 0`);
for (const [binding, name, kind, access, element] of expected) {
  const v = reflect.findResource(0, binding);
  if (!v) {
    check(false, `binding ${binding} exists`);
    continue;
  }
  check(v.name === name, `binding ${binding} is ${name}, got ${v.name}`);
  if (kind === "uniform") {
    check(reflect.uniforms.includes(v), `${name} is in the uniform address space`);
    check(v.type.name === element && v.isStruct, `${name} has type ${element}`);
  } else {
    check(reflect.storage.includes(v), `${name} is in the storage address space`);
    check(v.access === access, `${name} has access ${access}, got ${v.access}`);
    check(v.type.isArray && v.type.format?.name === element && v.type.count === 0,
          `${name} is a runtime-sized array of ${element}, got ${v.type.name}<${v.type.format?.name}>`);
  }
}
// A binding the entry point never touches drops out of an automatic pipeline
// layout, and binding a buffer to it would then fail on the host.
const used = new Set(entry ? entry.resources.map(r => r.binding) : []);
check(expected.every(([b]) => used.has(b)), `the entry point uses all seven bindings`);

const fnSig = name => {
  const f = reflect.functions.find(g => g.name === name);
  return f ? `${f.arguments.map(a => a.type.name).join(",")}->${f.returnType?.name}` : null;
};
check(fnSig("hash") === "u32,u32,u32->u32", `fn hash(u32, u32, u32) -> u32, got ${fnSig("hash")}`);
check(fnSig("unit") === "u32,u32,u32->f32", `fn unit(u32, u32, u32) -> f32, got ${fnSig("unit")}`);

// ---- Interpret one sweep ------------------------------------------------------

// The interpreter computes u32 products in doubles, so products above 2^53
// lose their low bits and its hash values differ from a GPU's; the spins it
// draws are therefore only checked for being +1 or -1 and for staying put
// outside the dispatched class. The local fields involve no such products and
// must agree exactly with f32 arithmetic.
const L = JSON.parse(fs.readFileSync(layoutFile, "utf8"));
const f32 = Math.fround;
const exec = new WgslExec(new WgslParser().parse(code));
const nbr = new Uint32Array(L.nbr);
const w = new Float32Array(L.w);
const h = new Float32Array(L.h);
const spin = new Int32Array(L.spins);
const dbg = new Float32Array(L.n);
check(nbr.length === L.n * L.k && w.length === L.n * L.k && h.length === L.n, "buffer lengths n*k and n");
L.classes.forEach((members, c) => {
  const before = Int32Array.from(spin);
  const paramBytes = new ArrayBuffer(32);
  new Uint32Array(paramBytes, 0, 4).set([L.n, L.k, members.length, 17]);
  new Float32Array(paramBytes, 16, 4).set([L.beta, 0, 0, 0]);
  const cls = new Uint32Array(members);
  exec.dispatchWorkgroups("sweep", Math.ceil(members.length / 64), {
    0: { 0: { uniform: paramBytes }, 1: nbr, 2: w, 3: h, 4: cls, 5: spin, 6: dbg },
  });
  const inClass = new Set(members);
  for (let i = 0; i < L.n; ++i) {
    if (!inClass.has(i)) {
      check(spin[i] === before[i], `class ${c}: node ${i} outside the class is untouched`);
      continue;
    }
    let f = h[i];
    for (let s = 0; s < L.k; ++s) f = f32(f + f32(w[i * L.k + s] * before[nbr[i * L.k + s]]));
    check(dbg[i] === f, `class ${c}: field of node ${i} is ${f}, shader recorded ${dbg[i]}`);
    check(spin[i] === 1 || spin[i] === -1, `class ${c}: node ${i} ends at +1 or -1`);
  }
});

console.log(`wgsl: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
