// A scripted stand-in for the native side, installed before the bridge script.
// window.__nativeStub: answers per command (a value, or a function of the args that returns a
// value, a promise, or throws the error text), the calls made, the key-value files, and emit()
// to send an event through the real bridge's deliver().
(function () {
  "use strict";

  function defaults() {
    return {
      tunnel_state: { running: false, ready: null },
      auth_status: false,
      start_tunnel: null,
      stop_tunnel: null,
      open_inspector: null,
      list_tunnels: [],
      list_domains: { apex: "", reserved_subdomains: [], custom_domains: [] },
      current_account: function () {
        throw "Not signed in.";
      },
      validate_and_store_api_key: function () {
        throw "That API key was rejected.";
      },
      login: null,
      logout: null,
      resize_to: null,
      "plugin:log|log": null,
      "plugin:updater|check": null,
      "plugin:updater|download_and_install": null,
      "plugin:process|restart": null,
      "plugin:app|version": "2.2.1",
      "plugin:autostart|is_enabled": false,
      "plugin:autostart|enable": null,
      "plugin:autostart|disable": null,
      "plugin:notification|is_permission_granted": false,
      "plugin:notification|request_permission": "denied",
      "plugin:opener|open_url": null,
    };
  }

  var stub = {
    calls: [],
    answers: defaults(),
    listeners: [],
    files: {},
    saved: {},
    nextEventId: 1,
    rids: {},

    /** Sets the answer of `cmd`: a value, or a function (args) => value | Promise | throw. */
    on: function (cmd, answer) {
      stub.answers[cmd] = answer;
    },
    /** Makes `cmd` fail with `text`. */
    fail: function (cmd, text) {
      stub.answers[cmd] = function () {
        throw text;
      };
    },
    /** Holds the answers of `cmd` until release(value) or reject(text) is called. */
    hold: function (cmd) {
      var held = [];
      stub.answers[cmd] = function () {
        return new Promise(function (resolve, reject) {
          held.push({ resolve: resolve, reject: reject });
        });
      };
      return {
        count: function () {
          return held.length;
        },
        release: function (value) {
          held.shift().resolve(value);
        },
        reject: function (text) {
          held.shift().reject(text);
        },
      };
    },
    callsOf: function (cmd) {
      return stub.calls
        .filter(function (c) {
          return c.cmd === cmd;
        })
        .map(function (c) {
          return c.args;
        });
    },
    /** Delivers `payload` to every subscription of `event`; answers how many got it. */
    emit: function (event, payload) {
      var n = 0;
      stub.listeners.slice().forEach(function (l) {
        if (l.event === event) {
          window.__tavlinBridge.deliver(l.handler, { event: event, id: l.id, payload: payload });
          n++;
        }
      });
      return n;
    },
    reset: function () {
      stub.calls = [];
      stub.answers = defaults();
      stub.listeners = [];
      stub.files = {};
      stub.saved = {};
    },
  };

  // Resource ids outlive reset(): a page's store handle keeps its id, the file starts empty.
  function fileOf(rid) {
    var path = stub.rids[rid];
    if (path === undefined) throw "unknown resource id " + rid;
    if (!stub.files[path]) stub.files[path] = {};
    return stub.files[path];
  }

  var builtins = {
    "plugin:event|listen": function (args) {
      var id = stub.nextEventId++;
      stub.listeners.push({ event: args.event, handler: args.handler, id: id, target: args.target });
      return id;
    },
    "plugin:event|unlisten": function (args) {
      stub.listeners = stub.listeners.filter(function (l) {
        return !(l.event === args.event && l.id === args.eventId);
      });
      return null;
    },
    "plugin:store|load": function (args) {
      if (!stub.files[args.path]) stub.files[args.path] = {};
      var rid = Object.keys(stub.rids).length + 1;
      stub.rids[rid] = args.path;
      return rid;
    },
    "plugin:store|get": function (args) {
      var file = fileOf(args.rid);
      var exists = Object.prototype.hasOwnProperty.call(file, args.key);
      return [exists ? file[args.key] : null, exists];
    },
    "plugin:store|set": function (args) {
      fileOf(args.rid)[args.key] = args.value;
      return null;
    },
    "plugin:store|save": function (args) {
      stub.saved[stub.rids[args.rid]] = JSON.parse(JSON.stringify(fileOf(args.rid)));
      return null;
    },
  };

  function answer(cmd, args) {
    if (Object.prototype.hasOwnProperty.call(stub.answers, cmd)) {
      var a = stub.answers[cmd];
      return typeof a === "function" ? a(args, stub) : a;
    }
    if (builtins[cmd]) return builtins[cmd](args);
    throw "Command " + cmd + " not found";
  }

  window.__nativeStub = stub;
  window.webkit = {
    messageHandlers: {
      tavlin: {
        postMessage: function (text) {
          var message = JSON.parse(text);
          stub.calls.push({ cmd: message.cmd, args: message.args });
          return new Promise(function (resolve) {
            resolve(answer(message.cmd, message.args));
          }).then(
            function (value) {
              return JSON.stringify(value === undefined ? null : value);
            },
            // WebKit rejects with an Error that carries the native error text.
            function (text) {
              throw new Error(String(text));
            },
          );
        },
      },
    },
  };
})();
