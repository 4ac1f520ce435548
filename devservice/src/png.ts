// The little the service checks of an uploaded image: the PNG signature and the size in its header chunk.

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

export function hasPngSignature(bytes: Buffer): boolean {
  return bytes.length >= SIGNATURE.length && bytes.subarray(0, SIGNATURE.length).equals(SIGNATURE);
}

// Width and height from the IHDR chunk, which a valid PNG has first, or null.
export function pngSize(bytes: Buffer): { width: number; height: number } | null {
  if (!hasPngSignature(bytes) || bytes.length < 24) return null;
  if (bytes.readUInt32BE(8) !== 13 || bytes.subarray(12, 16).toString("latin1") !== "IHDR") return null;
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}
