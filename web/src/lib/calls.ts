/**
 * One call of a kind at a time: while a call is under way, `run` hands out that same call rather
 * than starting another (a slow service must not pile up requests on every tick of a poll).
 */
export function oneAtATime<T>(call: () => Promise<T>) {
  let current: Promise<T> | null = null;
  return {
    get busy() {
      return current !== null;
    },
    run(): Promise<T> {
      current ??= call().finally(() => {
        current = null;
      });
      return current;
    },
  };
}
