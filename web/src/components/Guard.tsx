import { Component, type ComponentChildren } from "preact";
import { failureText } from "../native";
import { Button } from "./ui/button";

interface GuardProps {
  /** What the part is, for the message: "The live tunnel". */
  name: string;
  children: ComponentChildren;
}

/** Keeps a part that throws while drawing from blanking the panel: it shows a message instead. */
export class Guard extends Component<GuardProps, { failure: string | null }> {
  state = { failure: null as string | null };

  static getDerivedStateFromError(error: unknown) {
    return { failure: failureText(error) };
  }

  componentDidCatch(error: unknown) {
    console.error(`${this.props.name} could not be shown:`, error);
  }

  render() {
    if (this.state.failure === null) return this.props.children;
    return (
      <div role="alert" class="flex flex-wrap items-center gap-2 rounded-lg border px-2.5 py-2">
        <p class="min-w-0 flex-1 font-mono text-[0.6875rem] text-destructive wrap-anywhere">
          {`${this.props.name} could not be shown: ${this.state.failure}`}
        </p>
        <Button variant="ghost" size="sm" onClick={() => this.setState({ failure: null })}>
          Try again
        </Button>
      </div>
    );
  }
}
