// A server whose port can be switched off and on: "offline" closes the listening socket and every open
// connection, so clients get their connections refused, and "online" listens again on the same port.

import type { Server } from "node:net";
import type { Server as HttpServer } from "node:http";

export class Listener {
  private boundPort = 0;
  private listening = false;

  constructor(
    readonly server: HttpServer,
    private readonly host: string,
    private readonly wantedPort: number,
  ) {}

  get port(): number {
    return this.boundPort;
  }

  get online(): boolean {
    return this.listening;
  }

  async start(): Promise<void> {
    await this.listen(this.wantedPort);
    const address = (this.server as Server).address();
    if (address === null || typeof address === "string") throw new Error("server has no TCP address");
    this.boundPort = address.port;
  }

  async goOnline(): Promise<void> {
    if (!this.listening) await this.listen(this.boundPort);
  }

  async goOffline(): Promise<void> {
    if (!this.listening) return;
    const closed = new Promise<void>((resolve) => this.server.close(() => resolve()));
    this.server.closeAllConnections();
    await closed;
    this.listening = false;
  }

  async stop(): Promise<void> {
    await this.goOffline();
  }

  private listen(port: number): Promise<void> {
    return new Promise((resolve, reject) => {
      const onError = (error: Error) => reject(error);
      this.server.once("error", onError);
      this.server.listen(port, this.host, () => {
        this.server.off("error", onError);
        this.listening = true;
        resolve();
      });
    });
  }
}
