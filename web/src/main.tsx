import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles";
import { App } from "./App";
import { PageFault } from "./frame/PageFault";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <PageFault>
      <App />
    </PageFault>
  </StrictMode>,
);
