import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import ts from "typescript";
import tseslint from "typescript-eslint";

// The bridge's contract: a command's promise rejects with its error text, a plain string,
// and the page's own checks fail the same way. These wrap the upstream rules so that a
// string (of any literal type) passes as an Error does; anything else is still reported.
function allowingStrings(rule, argumentOf) {
  return {
    ...rule,
    create(context) {
      const services = context.sourceCode.parserServices;
      const isString = (node) => {
        const type = services.getTypeAtLocation(node);
        const parts = type.isUnion() ? type.types : [type];
        return parts.every((part) => (part.flags & ts.TypeFlags.StringLike) !== 0);
      };
      const filtered = Object.create(context, {
        report: {
          value(descriptor) {
            const node = argumentOf(descriptor.node);
            if (!node || !isString(node)) context.report(descriptor);
          },
        },
      });
      return rule.create(filtered);
    },
  };
}

const upstream = tseslint.plugin.rules;
const contract = {
  rules: {
    "only-throw-error": allowingStrings(upstream["only-throw-error"], (node) => node),
    "prefer-promise-reject-errors": allowingStrings(upstream["prefer-promise-reject-errors"], (node) => node.arguments?.[0]),
  },
};

export default tseslint.config(
  { ignores: ["node_modules/"] },
  js.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    extends: [tseslint.configs.recommendedTypeChecked, reactHooks.configs.flat.recommended],
    plugins: { contract },
    languageOptions: {
      parserOptions: {
        // The page's sources under tsconfig.json; the browser suite, the bench and the
        // configs under tsconfig.node.json.
        project: ["./tsconfig.json", "./tsconfig.node.json"],
        tsconfigRootDir: import.meta.dirname,
      },
    },
    rules: {
      // As tsc's unused checks: a leading underscore or a rest sibling marks a value left out on purpose.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", ignoreRestSiblings: true }],

      "@typescript-eslint/only-throw-error": "off",
      "@typescript-eslint/prefer-promise-reject-errors": "off",
      "contract/only-throw-error": "error",
      // A caught value passed on as it is keeps the bridge's own reason.
      "contract/prefer-promise-reject-errors": ["error", { allowThrowingUnknown: true }],
    },
  },
  {
    files: ["**/*.{js,mjs}"],
    extends: [tseslint.configs.disableTypeChecked],
    languageOptions: { globals: globals.node },
  },
);
