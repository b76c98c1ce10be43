// The page's side of the application: calls to App's bound methods and its events, over
// the native shell, a loopback WebSocket (browser tests) or an in-memory fake (unit tests).
// Messages: {"t":"call","id":N,"m":"Method","a":[…]} out, {"t":"ret",…} and {"t":"ev",…} in.

export type Listener = (payload: unknown) => void;

export interface Transport {
  // Starts delivery of incoming message texts.
  start(receive: (text: string) => void): void;
  send(text: string): void;
}

interface Pending { resolve: (v: unknown) => void; reject: (e: Error) => void }

export class Bridge {
  private nextId = 1;
  private pending = new Map<number, Pending>();
  private listeners = new Map<string, Set<Listener>>();

  constructor(private transport: Transport) {
    transport.start((text) => this.receive(text));
  }

  call<R = unknown>(method: string, ...args: unknown[]): Promise<R> {
    const id = this.nextId++;
    return new Promise<R>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        this.transport.send(JSON.stringify({ t: 'call', id, m: method, a: args }));
      } catch (e) {
        this.pending.delete(id);
        reject(e instanceof Error ? e : new Error(String(e)));
      }
    });
  }

  on(name: string, fn: Listener): () => void {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(fn);
    return () => set!.delete(fn);
  }

  // Fails every call still waiting (the connection to the application is gone).
  failPending(text: string): void {
    for (const p of this.pending.values()) p.reject(new Error(text));
    this.pending.clear();
  }

  receive(text: string): void {
    let msg: { t?: string; id?: number; ok?: boolean; v?: unknown; e?: string; n?: string; p?: unknown };
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (msg.t === 'ret' && typeof msg.id === 'number') {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.ok) p.resolve(msg.v ?? null);
      else p.reject(new Error(msg.e ?? ''));
    } else if (msg.t === 'ev' && typeof msg.n === 'string') {
      for (const fn of [...(this.listeners.get(msg.n) ?? [])]) fn(msg.p ?? null);
    }
  }
}

// ---- transports ----

interface NativeWindow {
  webkit?: { messageHandlers?: { ostrell?: { postMessage(text: string): Promise<unknown> | void } } };
  chrome?: { webview?: { postMessage(text: string): void; addEventListener(t: 'message', f: (e: { data: unknown }) => void): void } };
  ostrellReceive?: (text: string) => void;
}

// The native shell: WebKitGTK's reply-capable message handler "ostrell" (the reply is the
// call's answer; events arrive through window.ostrellReceive) or WebView2's postMessage
// (answers and events arrive as web messages).
export class NativeTransport implements Transport {
  constructor(private w: NativeWindow) {}
  static available(w: NativeWindow): boolean {
    return !!(w.webkit?.messageHandlers?.ostrell || w.chrome?.webview);
  }
  start(receive: (text: string) => void): void {
    this.receive = receive;
    this.w.ostrellReceive = receive;
    this.w.chrome?.webview?.addEventListener('message', (e) => {
      receive(typeof e.data === 'string' ? e.data : JSON.stringify(e.data));
    });
  }
  private receive: (text: string) => void = () => {};
  send(text: string): void {
    const wk = this.w.webkit?.messageHandlers?.ostrell;
    if (wk) {
      const r = wk.postMessage(text);
      if (r && typeof (r as Promise<unknown>).then === 'function') {
        (r as Promise<unknown>).then(
          (v) => { if (v != null) this.receive(typeof v === 'string' ? v : JSON.stringify(v)); },
          (e) => {
            const id = JSON.parse(text).id;
            this.receive(JSON.stringify({ t: 'ret', id, ok: false, e: String(e?.message ?? e) }));
          },
        );
      }
      return;
    }
    this.w.chrome!.webview!.postMessage(text);
  }
}

// The loopback WebSocket of the test endpoint; the token travels as the sub-protocol.
// Calls made before the socket opens wait for it.
export class SocketTransport implements Transport {
  private ws: WebSocket;
  private queue: string[] = [];
  private open = false;
  onClose: (() => void) | null = null;
  constructor(url: string, token: string) {
    this.ws = new WebSocket(url, [token]);
  }
  start(receive: (text: string) => void): void {
    this.ws.onmessage = (e) => receive(String(e.data));
    this.ws.onopen = () => {
      this.open = true;
      for (const m of this.queue.splice(0)) this.ws.send(m);
    };
    this.ws.onclose = () => this.onClose?.();
  }
  send(text: string): void {
    if (this.open) this.ws.send(text);
    else this.queue.push(text);
  }
}

export type FakeMethod = (...args: any[]) => unknown;

// An in-memory application for unit tests: methods answer from a table (a thrown error or
// a rejected promise is a failed call); emit() pushes an event.
export class FakeTransport implements Transport {
  calls: { m: string; a: unknown[] }[] = [];
  private receive: (text: string) => void = () => {};
  constructor(public methods: Record<string, FakeMethod> = {}) {}
  start(receive: (text: string) => void): void {
    this.receive = receive;
  }
  send(text: string): void {
    const msg = JSON.parse(text) as { id: number; m: string; a: unknown[] };
    this.calls.push({ m: msg.m, a: msg.a });
    const fn = this.methods[msg.m];
    const answer = (ok: boolean, v: unknown) =>
      this.receive(JSON.stringify(ok ? { t: 'ret', id: msg.id, ok, v: v ?? null } : { t: 'ret', id: msg.id, ok, e: v }));
    if (!fn) {
      queueMicrotask(() => answer(false, `method-unavailable: ${msg.m} is not available in this build`));
      return;
    }
    Promise.resolve()
      .then(() => fn(...msg.a))
      .then((v) => answer(true, v), (e) => answer(false, e instanceof Error ? e.message : String(e)));
  }
  emit(name: string, payload: unknown = null): void {
    this.receive(JSON.stringify({ t: 'ev', n: name, p: payload }));
  }
  called(m: string): unknown[][] {
    return this.calls.filter((c) => c.m === m).map((c) => c.a);
  }
}

// The transport this page runs on: the test endpoint when the address names one
// (#bridge=ws&port=…&token=…), else the native shell.
export function defaultTransport(w: Window & NativeWindow): Transport {
  const params = new URLSearchParams(w.location.hash.replace(/^#/, ''));
  if (params.get('bridge') === 'ws') {
    return new SocketTransport(`ws://${w.location.host}/bridge`, params.get('token') ?? '');
  }
  if (NativeTransport.available(w)) return new NativeTransport(w);
  throw new Error('no bridge to the application');
}
