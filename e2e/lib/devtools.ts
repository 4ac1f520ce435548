// One program window driven over its page's DevTools target: evaluate in the page, wait for a route or
// a text, click what a person would click (by its visible text, through the engine's own mouse input),
// type, read local storage, capture a screenshot.
//
// Code that runs in the page is written as plain JavaScript text, not as functions of this file: the
// TypeScript loader rewrites functions (name helpers) that do not exist in the page.

import CDP from "chrome-remote-interface";
import { writeFile } from "node:fs/promises";
import { waitFor, within, type WaitOptions } from "./wait.ts";

export interface PageMessage {
  at: string;
  kind: string;
  text: string;
}

// Why a page-side evaluation failed: the exception's description, or the value thrown (the bridge
// rejects with a plain text).
function exceptionText(details: { text: string; exception?: { description?: string; value?: unknown } }): string {
  const exception = details.exception;
  if (exception?.description) return exception.description;
  if (exception && "value" in exception) return typeof exception.value === "string" ? exception.value : JSON.stringify(exception.value);
  return details.text;
}

export class PageError extends Error {
  override name = "PageError";
}

export interface ClickOptions extends WaitOptions {
  // Match the text anywhere in the element's text instead of the whole of it.
  partial?: boolean;
  // Which of several equal matches, in document order; without it several matches are an error.
  nth?: number;
  // Of several matches, the one that sits closest to this text (the switch in the row of its title,
  // the button in the card of its contract): the one whose nearest ancestor holding the text is
  // innermost.
  near?: string;
}

// Finds the innermost visible clickable element whose text (or aria-label or title) is the wanted one,
// scrolls it into view and tells where its centre is and whether something else covers that point.
const FIND_CLICKABLE = `(({ text, partial, nth, near }) => {
  const norm = (s) => (s ?? "").replace(/\\s+/g, " ").trim();
  const selector = 'button, a[href], [role="button"], [role="link"], [role="tab"], [role="menuitem"], [role="option"],' +
    ' [role="switch"], [role="radio"], [role="checkbox"], input[type="button"], input[type="submit"], label, summary, select';
  const wanted = norm(text);
  const names = (el) => [norm(el.innerText ?? el.value), norm(el.getAttribute("aria-label")), norm(el.getAttribute("title"))];
  const hits = (el) => names(el).some((name) => (partial ? name.includes(wanted) : name === wanted));
  const visible = (el) => {
    const box = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return box.width > 0 && box.height > 0 && style.visibility !== "hidden" && style.display !== "none";
  };
  const all = [...document.querySelectorAll(selector)].filter((el) => hits(el) && visible(el));
  let innermost = all.filter((el) => !all.some((other) => other !== el && el.contains(other)));
  if (near !== undefined && innermost.length > 1) {
    const wantedNear = norm(near);
    const holder = (el) => {
      for (let at = el; at; at = at.parentElement) if (norm(at.innerText).includes(wantedNear)) return at;
      return null;
    };
    const holders = innermost.map(holder);
    const closest = holders.filter((h) => h && !holders.some((other) => other && other !== h && h.contains(other)));
    innermost = innermost.filter((el, i) => holders[i] && closest.includes(holders[i]));
  }
  if (innermost.length === 0) return { found: 0 };
  if (innermost.length > 1 && nth === undefined) {
    return { found: innermost.length, ambiguous: innermost.map((el) => el.tagName + ":" + names(el)[0]).slice(0, 5) };
  }
  const el = innermost[nth ?? 0];
  if (!el) return { found: innermost.length };
  el.scrollIntoView({ block: "center", inline: "center", behavior: "instant" });
  const box = el.getBoundingClientRect();
  const x = box.left + box.width / 2;
  const y = box.top + box.height / 2;
  const hit = document.elementFromPoint(x, y);
  const disabled = el.disabled === true || el.getAttribute("aria-disabled") === "true" || el.closest("fieldset:disabled") !== null;
  return { found: innermost.length, x, y, disabled, covered: !(hit && (hit === el || el.contains(hit))), hitTag: hit ? hit.tagName : null };
})`;

// Finds a text field by its label text, placeholder or aria-label, focuses it and selects its content.
const FOCUS_FIELD = `(({ text }) => {
  const norm = (s) => (s ?? "").replace(/\\s+/g, " ").trim();
  const wanted = norm(text);
  const fields = [...document.querySelectorAll("input, textarea, [contenteditable=true]")];
  const byLabel = (field) => {
    const labels = field.labels ? [...field.labels] : [];
    const labelled = field.getAttribute("aria-labelledby");
    if (labelled) for (const id of labelled.split(/\\s+/)) { const el = document.getElementById(id); if (el) labels.push(el); }
    return labels.some((label) => norm(label.innerText).includes(wanted));
  };
  const field = fields.find((f) => norm(f.getAttribute("placeholder")) === wanted || norm(f.getAttribute("aria-label")) === wanted) ??
    fields.find(byLabel);
  if (!field || field.disabled || field.readOnly) return false;
  field.scrollIntoView({ block: "center", behavior: "instant" });
  field.focus();
  if (typeof field.select === "function") field.select();
  return document.activeElement === field;
})`;

export class AppPage {
  readonly messages: PageMessage[] = [];
  // The window's label, as its bridge tells it; set once the page has the bridge.
  label = "?";

  constructor(
    readonly targetId: string,
    private readonly client: CDP.Client,
  ) {
    client.on("Runtime.consoleAPICalled", (event) => {
      const text = event.args.map((arg) => (arg.value !== undefined ? String(arg.value) : (arg.description ?? arg.type))).join(" ");
      this.messages.push({ at: new Date().toISOString(), kind: `console.${event.type}`, text });
    });
    client.on("Runtime.exceptionThrown", (event) => {
      this.messages.push({ at: new Date().toISOString(), kind: "exception", text: exceptionText(event.exceptionDetails) });
    });
  }

  // Connects to a page target and enables what the driver listens to.
  static async connect(port: number, targetId: string): Promise<AppPage> {
    const client = await CDP({ host: "127.0.0.1", port, target: targetId, local: true });
    const page = new AppPage(targetId, client);
    await Promise.all([client.Runtime.enable(), client.Page.enable()]);
    return page;
  }

  async close(): Promise<void> {
    await this.client.close().catch(() => undefined);
  }

  // The value of an expression, promises awaited; a thrown exception or a rejection becomes a PageError.
  async evaluate<T = unknown>(expression: string, { timeoutMs = 15_000 }: { timeoutMs?: number } = {}): Promise<T> {
    const evaluation = this.client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true, userGesture: true });
    const shown = expression.length > 120 ? `${expression.slice(0, 117)}...` : expression;
    const { result, exceptionDetails } = await within(`${shown} in window ${this.label}`, evaluation, timeoutMs);
    if (exceptionDetails) throw new PageError(`in window ${this.label}: ${exceptionText(exceptionDetails)}`);
    return result.value as T;
  }

  // Calls a page-side function written as JavaScript text with JSON arguments.
  call<T = unknown>(functionText: string, ...args: unknown[]): Promise<T> {
    return this.evaluate<T>(`(${functionText})(${args.map((arg) => JSON.stringify(arg)).join(", ")})`);
  }

  // Waits until a page-side expression gives a value other than undefined, null or false.
  waitFor<T = unknown>(what: string, expression: string, options?: WaitOptions): Promise<T> {
    return waitFor(`${what} in window ${this.label}`, () => this.evaluate<T>(expression), options);
  }

  // A command or framework operation through the window's own bridge, as the web interface calls it.
  invoke<T = unknown>(name: string, args: Record<string, unknown> = {}, options?: { timeoutMs?: number }): Promise<T> {
    return this.evaluate<T>(`window.__VELKOR_SHELL__.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)})`, options);
  }

  // The route: the path of the hash part, without its query.
  route(): Promise<string> {
    return this.evaluate<string>(`location.hash.replace(/^#/, "").split("?")[0] || "/"`);
  }

  waitForRoute(path: string, options?: WaitOptions): Promise<string> {
    return waitFor(
      `route ${path} in window ${this.label}`,
      async () => {
        const route = await this.route();
        if (route.toLowerCase().replace(/\/$/, "") === path.toLowerCase()) return route;
        throw new Error(`route ${route}`);
      },
      options,
    );
  }

  bodyText(): Promise<string> {
    return this.evaluate<string>(`document.body ? document.body.innerText : ""`);
  }

  async waitForText(text: string, options?: WaitOptions): Promise<void> {
    await this.waitFor(`the text "${text}"`, `!!document.body && document.body.innerText.includes(${JSON.stringify(text)})`, options);
  }

  // Clicks the element a person would find by this text, once it is shown, enabled and not covered,
  // with a real press and release of the left mouse button at its centre.
  async click(text: string, { partial = false, nth, near, ...wait }: ClickOptions = {}): Promise<void> {
    interface Found {
      found: number;
      x?: number;
      y?: number;
      disabled?: boolean;
      covered?: boolean;
      hitTag?: string | null;
      ambiguous?: string[];
    }
    const spot = await waitFor(
      `a clickable "${text}"${near === undefined ? "" : ` near "${near}"`} in window ${this.label}`,
      async () => {
        const found = await this.call<Found>(FIND_CLICKABLE, { text, partial, nth, near });
        if (found.ambiguous) throw new Error(`${found.found} matches: ${found.ambiguous.join(", ")}`);
        if (found.x === undefined || found.y === undefined) throw new Error("not shown");
        if (found.disabled) throw new Error("disabled");
        if (found.covered) throw new Error(`covered by ${found.hitTag}`);
        return { x: found.x, y: found.y };
      },
      wait,
    );
    await this.mouseClick(spot.x, spot.y);
  }

  async mouseClick(x: number, y: number): Promise<void> {
    const input = this.client.Input;
    await input.dispatchMouseEvent({ type: "mouseMoved", x, y });
    await input.dispatchMouseEvent({ type: "mousePressed", x, y, button: "left", buttons: 1, clickCount: 1 });
    await input.dispatchMouseEvent({ type: "mouseReleased", x, y, button: "left", buttons: 0, clickCount: 1 });
  }

  // Puts text into the field found by its label, placeholder or aria-label, replacing what it held.
  async fill(fieldText: string, value: string, options?: WaitOptions): Promise<void> {
    await waitFor(`a text field "${fieldText}" in window ${this.label}`, () => this.call<boolean>(FOCUS_FIELD, { text: fieldText }), options);
    if (value === "") {
      await this.press("Backspace");
      return;
    }
    await this.client.Input.insertText({ text: value });
  }

  // One key press and release (such as "Enter", "Escape", "Backspace", "Tab").
  async press(key: string): Promise<void> {
    const codes: Record<string, number> = { Enter: 13, Escape: 27, Backspace: 8, Tab: 9, Space: 32 };
    const keyCode = codes[key];
    const text = key === "Enter" ? "\r" : undefined;
    await this.client.Input.dispatchKeyEvent({ type: "keyDown", key, code: key, windowsVirtualKeyCode: keyCode, text });
    await this.client.Input.dispatchKeyEvent({ type: "keyUp", key, code: key, windowsVirtualKeyCode: keyCode });
  }

  // The engine's network state for this page, as DevTools emulates it: offline sets navigator.onLine
  // to false and fires the window's offline event (online and the online event when it ends), and the
  // page's requests fail as they would without a network.
  async emulateOffline(offline: boolean): Promise<void> {
    await this.client.Network.emulateNetworkConditions({ offline, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  }

  localStorage(key: string): Promise<string | null> {
    return this.evaluate<string | null>(`localStorage.getItem(${JSON.stringify(key)})`);
  }

  // Loads the page anew and waits until its document has finished loading.
  async reload({ timeoutMs = 15_000 }: WaitOptions = {}): Promise<void> {
    const loaded = this.client.Page.loadEventFired();
    await this.client.Page.reload({});
    await within(`window ${this.label} to load again`, loaded, timeoutMs);
  }

  async screenshotPng(): Promise<Buffer> {
    const { data } = await this.client.Page.captureScreenshot({ format: "png" });
    return Buffer.from(data, "base64");
  }

  async screenshot(file: string): Promise<void> {
    await writeFile(file, await this.screenshotPng());
  }

  // Records, from now on, every new value of a page-side expression (JSON-serialisable) as the page's
  // document changes: each one goes out at once as a console message tagged `tag`, so what a page
  // showed is known even when the page is gone a moment later (a restart). Read with watched(tag).
  async watch(tag: string, expression: string): Promise<void> {
    await this.evaluate(`(() => {
      const tag = ${JSON.stringify(tag)};
      let last = null;
      const look = () => {
        let now;
        try { now = JSON.stringify(${expression}); } catch (error) { now = JSON.stringify({ error: String(error) }); }
        if (now !== last) { last = now; console.debug(tag, now); }
      };
      new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
      look();
    })()`);
  }

  watched<T = unknown>(tag: string): T[] {
    const prefix = `${tag} `;
    return this.messages
      .filter((m) => m.kind === "console.debug" && m.text.startsWith(prefix))
      .map((m) => JSON.parse(m.text.slice(prefix.length)) as T);
  }
}
