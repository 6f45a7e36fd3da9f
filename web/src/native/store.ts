// Handles on the key-value store facility's files.
import { invoke } from "./bridge";
import { isNumber, isStoredPair } from "./checks";

export const storeLoad = (path: string) => invoke("plugin:store|load", { path }, isNumber);
export const storeGet = (rid: number, key: string) =>
  invoke("plugin:store|get", { rid, key }, isStoredPair);
export const storeSet = (rid: number, key: string, value: unknown) =>
  invoke<null>("plugin:store|set", { rid, key, value });
export const storeSave = (rid: number) => invoke<null>("plugin:store|save", { rid });

/**
 * One store file. Does nothing until first used; the first use loads the file, and every later
 * use waits for that same load (a failed load stays failed for the handle's life).
 */
export class StoreHandle {
  private loaded: Promise<number> | null = null;

  constructor(readonly path: string) {}

  private rid(): Promise<number> {
    this.loaded ??= storeLoad(this.path);
    return this.loaded;
  }

  /** The key's value, or undefined when the file does not hold the key. */
  async get<T>(key: string): Promise<T | undefined> {
    const [value, exists] = await storeGet(await this.rid(), key);
    return exists ? (value as T) : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    await storeSet(await this.rid(), key, value);
  }

  async save(): Promise<void> {
    await storeSave(await this.rid());
  }
}
