import { render } from "preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Guard } from "../../src/components/Guard";
import { settle } from "./setup";

let fail = true;
function Part() {
  if (fail) throw new TypeError("Cannot read properties of null (reading 'host')");
  return <p>drawn</p>;
}

describe("Guard", () => {
  afterEach(() => render(null, document.body));

  it("shows a message in place of a part that throws, keeps its siblings, and draws it again on request", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <div>
        <p>sibling</p>
        <Guard name="Presets">
          <Part />
        </Guard>
      </div>,
      document.body,
    );
    await settle();
    expect(document.body.textContent).toContain("sibling");
    expect(document.querySelector('[role="alert"]')?.textContent).toContain(
      "Presets could not be shown: Cannot read properties of null (reading 'host')",
    );
    expect(logged).toHaveBeenCalled();
    fail = false;
    (document.querySelector('[role="alert"] button') as HTMLButtonElement).click();
    await settle();
    expect(document.body.textContent).toBe("siblingdrawn");
    logged.mockRestore();
  });
});
