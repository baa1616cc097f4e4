// ESLint for the page's scripts (page/js, loaded by index.html and by the
// node tests) and its tests (page/tests, node). The tools live in
// page/tests/node_modules beside the browser driver:
//   page/tests/node_modules/.bin/eslint --max-warnings 0   (run in page/)
'use strict';

const path = require('node:path');
const {createRequire} = require('node:module');

const requireTool = createRequire(path.join(__dirname, 'tests', 'package.json'));
const js = requireTool('@eslint/js');
const globals = requireTool('globals');

// Rules beyond the recommended set that catch faults rather than style.
const faults = {
  'array-callback-return': 'error',
  'eqeqeq': ['error', 'always', {null: 'ignore'}],
  'no-eval': 'error',
  'no-implied-eval': 'error',
  'no-new-wrappers': 'error',
  'no-return-assign': 'error',
  'no-self-compare': 'error',
  'no-sequences': 'error',
  'no-template-curly-in-string': 'error',
  'no-throw-literal': 'error',
  'no-unreachable-loop': 'error',
  // A use before its declaration in the same scope; closures may look ahead.
  'no-use-before-define': ['error', {functions: false, classes: false, variables: false}],
  // A catch that drops its error does so on purpose.
  'no-unused-vars': ['error', {caughtErrors: 'none'}],
  'no-var': 'error',
  'strict': ['error', 'safe'],
};

// Globals of the window that a forgotten declaration silently reaches.
const confusingGlobals = ['event', 'name', 'status', 'length', 'closed', 'origin', 'parent', 'top', 'opener']
    .map((name) => ({name, message: `Use a local variable or window.${name}.`}));

module.exports = [
  js.configs.recommended,
  {
    linterOptions: {reportUnusedDisableDirectives: 'error'},
    rules: faults,
  },
  {
    // Plain scripts in the page; each also exports itself to node.
    files: ['js/**/*.js'],
    languageOptions: {
      sourceType: 'script',
      globals: {...globals.browser, module: 'readonly', require: 'readonly', quillmereModule: 'readonly'},
    },
    rules: {'no-restricted-globals': ['error', ...confusingGlobals], 'no-implicit-globals': 'error'},
  },
  {
    // The tests run in node; the functions they hand to the page run there.
    files: ['tests/**/*.js', 'eslint.config.js'],
    languageOptions: {
      sourceType: 'commonjs',
      globals: {...globals.node, ...globals.browser},
    },
  },
  {ignores: ['tests/node_modules/', 'tests/test-results/']},
];
