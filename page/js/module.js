// How the page's plain modules (no DOM: node tests load them too) are
// defined, in one place. A module's file is one call:
//   quillmereModule('quillmereName', ['quillmereDependency', ...],
//                   (Dependency, ...) => its value);
// In the page its value becomes window.quillmereName, its dependencies read
// from there (index.html loads them first). In node, where a test requires
// this file first, load('quillmereName') gives it, its dependencies loaded
// from their files (quillmereViewModel from viewmodel.js).
//
// isObject is here too: the one test for a JSON object the modules share.
(function (root) {
  'use strict';

  const inNode = typeof module === 'object' && module.exports && typeof require === 'function';
  const loaded = new Map(); // node: name -> value

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // The value of the module `name`, loading it first in node.
  function load(name) {
    if (!loaded.has(name)) require(`./${name.slice('quillmere'.length).toLowerCase()}.js`);
    return loaded.get(name);
  }

  // Defines the module `name`. `inPage`: the name of the value's function
  // whose answer for the window the page gets instead of the value itself.
  function quillmereModule(name, dependencies, factory, {inPage = null} = {}) {
    if (inNode) {
      loaded.set(name, factory(...dependencies.map(load)));
    } else {
      const value = factory(...dependencies.map((d) => root[d]));
      root[name] = inPage ? value[inPage](root) : value;
    }
  }
  quillmereModule.isObject = isObject;

  root.quillmereModule = quillmereModule;
  if (inNode) module.exports = {load, isObject};
})(typeof self !== 'undefined' ? self : globalThis);
