// The page as main.tsx renders it, under a profiler that counts the root's commits.
import { Profiler, StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../src/styles";
import { App } from "../src/App";

const w = window as unknown as { __commits: string[] };
w.__commits = [];

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Profiler id="page" onRender={(_id, phase) => w.__commits.push(phase)}>
      <App />
    </Profiler>
  </StrictMode>,
);
