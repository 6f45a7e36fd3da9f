import "./index.css";
import "./stores/files";
import "./stores/tunnel";
import "./stores/settings";
import "./stores/view";
import { render } from "preact";
import { App } from "./App";
import { installConsoleForwarding } from "./lib/console";

installConsoleForwarding();
render(<App />, document.getElementById("root")!);
