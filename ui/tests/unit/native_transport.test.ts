import { describe, expect, it } from 'vitest';
import { Bridge, NativeTransport } from '../../src/bridge';

// WebView2's side of the page as the Windows shell drives it: the page posts text with
// chrome.webview.postMessage, the shell answers with PostWebMessageAsJson, so a message
// event's data is the parsed JSON value, not its text.
function webView2() {
  const sent: string[] = [];
  const listeners: ((e: { data: unknown }) => void)[] = [];
  const w = {
    chrome: {
      webview: {
        postMessage: (text: string) => void sent.push(text),
        addEventListener: (_t: 'message', f: (e: { data: unknown }) => void) => void listeners.push(f),
      },
    },
  };
  const fromShell = (json: string) => listeners.forEach((f) => f({ data: JSON.parse(json) }));
  return { w, sent, fromShell };
}

describe('NativeTransport over WebView2', () => {
  it('is chosen, sends calls as text and resolves them from parsed web messages', async () => {
    const { w, sent, fromShell } = webView2();
    expect(NativeTransport.available(w)).toBe(true);
    const bridge = new Bridge(new NativeTransport(w));
    const answer = bridge.call('SaveProfile', { server: 'узел:999', secretKey: 'k"1' });
    expect(sent).toHaveLength(1);
    expect(typeof sent[0]).toBe('string');
    expect(JSON.parse(sent[0])).toEqual({ t: 'call', id: 1, m: 'SaveProfile', a: [{ server: 'узел:999', secretKey: 'k"1' }] });
    fromShell('{"t":"ret","id":1,"ok":true,"v":{"was_duplicate":false}}');
    await expect(answer).resolves.toEqual({ was_duplicate: false });
  });

  it('rejects a failed call with its text and delivers events', async () => {
    const { w, fromShell } = webView2();
    const bridge = new Bridge(new NativeTransport(w));
    const seen: unknown[] = [];
    bridge.on('zr:status', (p) => seen.push(p));
    const failed = bridge.call('Connect', {});
    fromShell('{"t":"ret","id":1,"ok":false,"e":"node-unavailable: узел недоступен"}');
    await expect(failed).rejects.toThrow('node-unavailable: узел недоступен');
    fromShell('{"t":"ev","n":"zr:status","p":{"state":"connected","transport":"udp"}}');
    fromShell('{"t":"ev","n":"zr:window-shown","p":null}');
    expect(seen).toEqual([{ state: 'connected', transport: 'udp' }]);
  });
});
