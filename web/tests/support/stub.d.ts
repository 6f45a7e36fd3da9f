// Type of the scripted native stand-in (tests/support/native-stub.js).
export interface NativeStub {
  calls: { cmd: string; args: Record<string, unknown> }[];
  files: Record<string, Record<string, unknown>>;
  saved: Record<string, Record<string, any>>;
  listeners: { event: string; handler: number; id: number; target: unknown }[];
  on(cmd: string, answer: unknown): void;
  fail(cmd: string, text: string): void;
  hold(cmd: string): {
    count(): number;
    release(value: unknown): void;
    reject(text: string): void;
  };
  callsOf(cmd: string): Record<string, unknown>[];
  emit(event: string, payload: unknown): number;
  reset(): void;
}

declare global {
  interface Window {
    __nativeStub: NativeStub;
    webkit: { messageHandlers: { tavlin: { postMessage(text: string): Promise<unknown> } } };
  }
}
