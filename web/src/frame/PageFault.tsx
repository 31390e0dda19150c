import { Component, type ErrorInfo, type ReactNode } from "react";
import { TitleBar } from "./TitleBar";

export const PAGE_FAULT_TEXT = "Не удалось показать страницу. Перезапустите Launcher.";

// The last line of defence: a view that throws while rendering leaves the title bar with
// its window buttons and a plain text, never an empty window.
export class PageFault extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("page view failed", error, info.componentStack);
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="shell shell-fault">
        <div className="content">
          <TitleBar page="home" />
          <main className="page-area">
            <p className="page-fault" role="alert">
              {PAGE_FAULT_TEXT}
            </p>
          </main>
        </div>
      </div>
    );
  }
}
