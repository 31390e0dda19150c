import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./fonts.css";
import "./styles.css";
import "./screens/screens.css";
import { App } from "./App";
import { PageFault } from "./frame/PageFault";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <PageFault>
      <App />
    </PageFault>
  </StrictMode>,
);
