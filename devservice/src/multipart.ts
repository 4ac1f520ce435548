// A multipart/form-data reader for a body already held in memory (RFC 7578). The uploads are small
// enough to buffer, which keeps the parser a plain function over bytes.

export interface FormPart {
  name: string;
  filename: string | null;
  contentType: string | null;
  data: Buffer;
}

export class MultipartError extends Error {}

export function boundaryOf(contentType: string | undefined): string | null {
  if (!contentType) return null;
  const [type, ...params] = contentType.split(";");
  if (type!.trim().toLowerCase() !== "multipart/form-data") return null;
  for (const param of params) {
    const eq = param.indexOf("=");
    if (eq < 0 || param.slice(0, eq).trim().toLowerCase() !== "boundary") continue;
    let value = param.slice(eq + 1).trim();
    if (value.startsWith('"') && value.endsWith('"') && value.length >= 2) value = value.slice(1, -1);
    return value.length > 0 && value.length <= 70 ? value : null;
  }
  return null;
}

function dispositionParam(header: string, key: string): string | null {
  // Quoted values as browsers write them; `name` must not match inside `filename`.
  const match = new RegExp(`(?:^|;)\\s*${key}="((?:[^"\\\\]|\\\\.)*)"`, "i").exec(header);
  if (match) return match[1]!.replace(/\\(.)/g, "$1");
  const bare = new RegExp(`(?:^|;)\\s*${key}=([^;\\s]+)`, "i").exec(header);
  return bare ? bare[1]! : null;
}

export function parseMultipart(body: Buffer, boundary: string): FormPart[] {
  const delimiter = Buffer.from(`--${boundary}`);
  const separator = Buffer.from(`\r\n--${boundary}`);
  const parts: FormPart[] = [];

  let position = body.indexOf(delimiter);
  if (position !== 0 && (position < 0 || body.indexOf(separator) !== position - 2)) {
    throw new MultipartError("body does not start with the boundary");
  }
  position += delimiter.length;
  for (;;) {
    if (body.subarray(position, position + 2).toString("latin1") === "--") return parts;
    if (body.subarray(position, position + 2).toString("latin1") !== "\r\n") throw new MultipartError("malformed boundary line");
    position += 2;
    const headerEnd = body.indexOf("\r\n\r\n", position);
    if (headerEnd < 0) throw new MultipartError("part headers are not terminated");
    const headers = new Map<string, string>();
    for (const line of body.subarray(position, headerEnd).toString("utf8").split("\r\n")) {
      const colon = line.indexOf(":");
      if (colon <= 0) throw new MultipartError(`malformed part header "${line}"`);
      headers.set(line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim());
    }
    const dataStart = headerEnd + 4;
    const dataEnd = body.indexOf(separator, dataStart);
    if (dataEnd < 0) throw new MultipartError("body ends without the closing boundary");

    const disposition = headers.get("content-disposition") ?? "";
    if (!/^form-data(\s*;|$)/i.test(disposition)) throw new MultipartError("part without Content-Disposition: form-data");
    const name = dispositionParam(disposition, "name");
    if (name === null) throw new MultipartError("part without a name");
    parts.push({
      name,
      filename: dispositionParam(disposition, "filename"),
      contentType: headers.get("content-type") ?? null,
      data: body.subarray(dataStart, dataEnd),
    });
    position = dataEnd + separator.length;
  }
}
