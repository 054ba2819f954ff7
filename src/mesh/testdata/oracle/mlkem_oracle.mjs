// Prints ML-KEM-768 results of two independent implementations for seeded
// cases, one line per implementation and case:
//   <impl> <case> <ek> <dk> <ct> <k> <k of the tampered ct>
// (hex). Seeds: d = SHA-256("d<case>"), z = SHA-256("z<case>"),
// m = SHA-256("m<case>"); the tampered ciphertext has bit 0 of byte
// (case * 37) % 1088 flipped. A last line "modulus <impl> rejected|accepted"
// tells whether each refuses an encapsulation key with a coefficient of q.
import { createHash } from "node:crypto";
import { ml_kem768 } from "@noble/post-quantum/ml-kem.js";
import { createMlKem768 } from "mlkem";

const cases = Number(process.argv[2] ?? "4");
const sha = (s) => new Uint8Array(createHash("sha256").update(s).digest());
const hex = (b) => Buffer.from(b).toString("hex");
const cat = (a, b) => { const o = new Uint8Array(a.length + b.length); o.set(a); o.set(b, a.length); return o; };

const other = await createMlKem768();
const impls = {
  noble: {
    keygen: (d, z) => { const k = ml_kem768.keygen(cat(d, z)); return [k.publicKey, k.secretKey]; },
    encap: (ek, m) => { const r = ml_kem768.encapsulate(ek, m); return [r.cipherText, r.sharedSecret]; },
    decap: (ct, dk) => ml_kem768.decapsulate(ct, dk),
  },
  mlkem: {
    keygen: (d, z) => other.deriveKeyPair(cat(d, z)),
    encap: (ek, m) => other.encap(ek, m),
    decap: (ct, dk) => other.decap(ct, dk),
  },
};

for (let i = 0; i < cases; i++) {
  const d = sha(`d${i}`), z = sha(`z${i}`), m = sha(`m${i}`);
  for (const [name, impl] of Object.entries(impls)) {
    const [ek, dk] = impl.keygen(d, z);
    const [ct, k] = impl.encap(ek, m);
    const bad = Uint8Array.from(ct);
    bad[(i * 37) % 1088] ^= 1;
    const krej = impl.decap(bad, dk);
    const k2 = impl.decap(ct, dk);
    if (hex(k2) !== hex(k)) throw new Error(`${name}: decapsulation disagrees`);
    console.log([name, i, hex(ek), hex(dk), hex(ct), hex(k), hex(krej)].join(" "));
  }
}

// An encapsulation key whose first coefficient is q = 3329 (0xd01).
const [ek0] = impls.noble.keygen(sha("d0"), sha("z0"));
const badEk = Uint8Array.from(ek0);
badEk[0] = 0x01;
badEk[1] = (badEk[1] & 0xf0) | 0x0d;
for (const [name, impl] of Object.entries(impls)) {
  let verdict = "accepted";
  try { impl.encap(badEk, sha("m0")); } catch { verdict = "rejected"; }
  console.log(`modulus ${name} ${verdict}`);
}
