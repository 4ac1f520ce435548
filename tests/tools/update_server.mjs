// A local HTTPS server for the updater's tests: serves the files of one folder on 127.0.0.1, plainly or in
// the ways a download can go wrong. Prints "port <n>" once it listens.
//   node update_server.mjs <cert.pem> <key.pem> <folder>
//
//   /files/<name>           the file, with its Content-Length
//   /chunked/<name>         the file in chunks, no Content-Length
//   /truncate/<name>        the full Content-Length, half the bytes, then the connection is cut
//   /stall/<name>           the full Content-Length, 1000 bytes, then nothing more
//   /redirect-http/<name>   302 to the plain-http address of /files/<name>
//   /redirect-https/<name>  302 to /files/<name> on this server
import { readFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";

const [certFile, keyFile, folder] = process.argv.slice(2);
let port = 0;

function head(response, headers = {}) {
  response.writeHead(200, { "Content-Type": "application/octet-stream", ...headers });
}

const server = createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, (request, response) => {
  const match = /^\/([a-z-]+)\/([A-Za-z0-9._-]+)$/.exec(new URL(request.url, "https://x").pathname);
  if (!match) {
    response.writeHead(404).end();
    return;
  }
  const [, mode, name] = match;
  let bytes;
  try {
    bytes = readFileSync(join(folder, name));
  } catch {
    response.writeHead(404).end();
    return;
  }
  switch (mode) {
    case "files":
      head(response, { "Content-Length": bytes.length });
      response.end(bytes);
      break;
    case "chunked":
      head(response);
      for (let at = 0; at < bytes.length; at += 16384) response.write(bytes.subarray(at, at + 16384));
      response.end();
      break;
    case "truncate":
      head(response, { "Content-Length": bytes.length });
      response.write(bytes.subarray(0, bytes.length >> 1), () => response.socket.destroy());
      break;
    case "stall":
      head(response, { "Content-Length": bytes.length });
      response.write(bytes.subarray(0, 1000));
      break;
    case "redirect-http":
      response.writeHead(302, { Location: `http://127.0.0.1:${port}/files/${name}` }).end();
      break;
    case "redirect-https":
      response.writeHead(302, { Location: `https://127.0.0.1:${port}/files/${name}` }).end();
      break;
    default:
      response.writeHead(404).end();
  }
});

server.listen(0, "127.0.0.1", () => {
  port = server.address().port;
  process.stdout.write(`port ${port}\n`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
