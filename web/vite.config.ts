import tailwindcss from "@tailwindcss/vite";
import license from "rollup-plugin-license";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

// The native side embeds exactly three files: index.html and one script and one style sheet.
export default defineConfig({
  base: "/",
  plugins: [
    tailwindcss(),
    // The packages whose code ends up in the page, from their own package.json and licence files:
    // the packages' third-party notices are made from this (outside dist/, which holds only the
    // page's files).
    license({
      thirdParty: {
        allow: { test: () => true, failOnUnlicensed: true },
        output: {
          file: fileURLToPath(new URL("./dist-third-party.json", import.meta.url)),
          template: (dependencies) =>
            JSON.stringify(
              dependencies
                .map(({ name, version, license, licenseText, noticeText, homepage, author }) => ({
                  name,
                  version,
                  license,
                  licenseText,
                  noticeText,
                  homepage,
                  author: author?.text() ?? null,
                }))
                .sort((a, b) => (a.name ?? "").localeCompare(b.name ?? "")),
              null,
              1,
            ),
        },
      },
    }),
  ],
  resolve: {
    alias: {
      react: "preact/compat",
      "react-dom": "preact/compat",
      "react/jsx-runtime": "preact/jsx-runtime",
    },
  },
  esbuild: { jsx: "automatic", jsxImportSource: "preact", legalComments: "none" },
  build: {
    target: "es2022",
    sourcemap: false,
    cssCodeSplit: false,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
});
