// Makes this computer harder to recognise: small changes to what canvas, WebGL and audio read
// back, drawn from a stream keyed for this site and this visit; no local font but the standard
// families loadable by name; fixed screen depth, processor count and memory. The key arrives in
// place of the seed mark, made for this document's site; it is kept in this closure only.
(function () {
  'use strict';
  var KEY = '__ORVA_SEED__';
  var FONTS = __ORVA_FONTS__;
  var apply = Function.prototype.call.bind(Function.prototype.apply);
  var defineProperty = Object.defineProperty, getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
  var WeakSetCopy = WeakSet, Uint32ArrayCopy = Uint32Array, Uint8ArrayCopy = Uint8Array;
  var words = new Uint32ArrayCopy(8);
  for (var w = 0; w < 8; w++) words[w] = parseInt(KEY.substr(w * 8, 8), 16);
  KEY = '';

  function rotate(x, a, b, c, d) {
    x[a] += x[b]; x[d] ^= x[a]; x[d] = (x[d] << 16) | (x[d] >>> 16);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = (x[b] << 12) | (x[b] >>> 20);
    x[a] += x[b]; x[d] ^= x[a]; x[d] = (x[d] << 8) | (x[d] >>> 24);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = (x[b] << 7) | (x[b] >>> 25);
  }
  // Draws in [0, 1) from ChaCha20 under the site's key with the salt as its nonce: the draws
  // tell nothing of the key.
  function rng(salt) {
    var input = new Uint32ArrayCopy(16), block = new Uint32ArrayCopy(16), at = 16;
    input[0] = 0x61707865; input[1] = 0x3320646e; input[2] = 0x79622d32; input[3] = 0x6b206574;
    for (var i = 0; i < 8; i++) input[4 + i] = words[i];
    input[13] = salt >>> 0;
    function refill() {
      block.set(input);
      for (var round = 0; round < 10; round++) {
        rotate(block, 0, 4, 8, 12); rotate(block, 1, 5, 9, 13); rotate(block, 2, 6, 10, 14); rotate(block, 3, 7, 11, 15);
        rotate(block, 0, 5, 10, 15); rotate(block, 1, 6, 11, 12); rotate(block, 2, 7, 8, 13); rotate(block, 3, 4, 9, 14);
      }
      for (var j = 0; j < 16; j++) block[j] += input[j];
      input[12] += 1;
      at = 0;
    }
    return function () {
      if (at === 16) refill();
      return block[at++] / 4294967296;
    };
  }

  function replace(owner, name, make) {
    if (!owner) return;
    var descriptor = getOwnPropertyDescriptor(owner, name);
    if (!descriptor || typeof descriptor.value !== 'function') return;
    var original = descriptor.value;
    var replacement = make(original);
    defineProperty(replacement, 'name', { value: original.name, configurable: true });
    defineProperty(replacement, 'length', { value: original.length, configurable: true });
    descriptor.value = replacement;
    defineProperty(owner, name, descriptor);
  }
  function replaceGetter(owner, name, value) {
    if (!owner) return;
    var descriptor = getOwnPropertyDescriptor(owner, name);
    if (!descriptor || !descriptor.get) return;
    var original = descriptor.get;
    var getter = { get [name]() { return value(this); } };
    var replacement = getOwnPropertyDescriptor(getter, name).get;
    defineProperty(replacement, 'name', { value: original.name, configurable: true });
    descriptor.get = replacement;
    defineProperty(owner, name, descriptor);
  }

  function changePixels(data) {
    var draw = rng(data.length);
    for (var i = 0; i + 3 < data.length; i += 4) {
      if (draw() < 0.04) data[i + ((i / 4) % 3)] ^= 1;
    }
  }

  // Canvas.
  var Context2D = self.CanvasRenderingContext2D && CanvasRenderingContext2D.prototype;
  var getImageData = Context2D && Context2D.getImageData;
  replace(Context2D, 'getImageData', function (original) {
    return function () {
      var image = apply(original, this, arguments);
      changePixels(image.data);
      return image;
    };
  });
  var Canvas = self.HTMLCanvasElement && HTMLCanvasElement.prototype;
  var getContext = Canvas && Canvas.getContext, drawImage = Context2D && Context2D.drawImage;
  var putImageData = Context2D && Context2D.putImageData;
  function changedCopy(canvas) {
    if (!canvas.width || !canvas.height || typeof document === 'undefined') return canvas;
    var copy = document.createElement('canvas');
    copy.width = canvas.width;
    copy.height = canvas.height;
    var context = apply(getContext, copy, ['2d']);
    if (!context) return canvas;
    apply(drawImage, context, [canvas, 0, 0]);
    var image = apply(getImageData, context, [0, 0, copy.width, copy.height]);
    changePixels(image.data);
    apply(putImageData, context, [image, 0, 0]);
    return copy;
  }
  ['toDataURL', 'toBlob'].forEach(function (name) {
    replace(Canvas, name, function (original) {
      return function () { return apply(original, changedCopy(this), arguments); };
    });
  });

  // WebGL.
  [self.WebGLRenderingContext, self.WebGL2RenderingContext].forEach(function (type) {
    if (!type) return;
    replace(type.prototype, 'getParameter', function (original) {
      return function (name) {
        if (name === 0x9245) return 'Orva';
        if (name === 0x9246) return 'Orva graphics';
        return apply(original, this, arguments);
      };
    });
    replace(type.prototype, 'readPixels', function (original) {
      return function () {
        var result = apply(original, this, arguments);
        var pixels = arguments[6];
        if (pixels && pixels.buffer) changePixels(new Uint8ArrayCopy(pixels.buffer, pixels.byteOffset, pixels.byteLength));
        return result;
      };
    });
  });

  // Audio.
  var changedChannels = new WeakSetCopy();
  replace(self.AudioBuffer && AudioBuffer.prototype, 'getChannelData', function (original) {
    return function () {
      var samples = apply(original, this, arguments);
      if (!changedChannels.has(samples)) {
        changedChannels.add(samples);
        var draw = rng(samples.length);
        for (var i = 0; i < samples.length; i += 100) samples[i] += (draw() - 0.5) * 1e-7;
      }
      return samples;
    };
  });
  replace(self.AnalyserNode && AnalyserNode.prototype, 'getFloatFrequencyData', function (original) {
    return function (array) {
      var result = apply(original, this, arguments);
      var draw = rng(array.length);
      for (var i = 0; i < array.length; i++) array[i] += (draw() - 0.5) * 1e-4;
      return result;
    };
  });

  // Fonts. Faces that would shadow the hidden families are not added: the engine still draws
  // an installed family that such a face does not cover, and the faces would name the families
  // to anyone who lists them. What is kept is the guard on loading local fonts by name.
  // Font loading: a local font that is not a standard family cannot be asked for by name.
  var base = (FONTS.base || []).map(function (family) { return String(family).toLowerCase(); });
  var styles = FONTS.styles || [];
  function isDefaultFamily(name) {
    name = String(name).trim().toLowerCase();
    for (var i = 0; i < base.length; i++) {
      if (name === base[i]) return true;
      if (name.indexOf(base[i] + ' ') === 0) {
        var rest = name.slice(base[i].length + 1).split(' ');
        if (rest.every(function (word) { return styles.indexOf(word) >= 0; })) return true;
      }
    }
    return false;
  }
  var OriginalFontFace = self.FontFace;
  if (OriginalFontFace && base.length) {
    var FontFaceReplacement = function FontFace(family, source, descriptors) {
      if (!new.target) throw new TypeError("Failed to construct 'FontFace': Please use the 'new' operator.");
      if (typeof source === 'string') {
        source = source.replace(/local\(\s*(["']?)([^"')]*)\1\s*\)/gi, function (whole, quote, name) {
          return isDefaultFamily(name) ? whole : 'local("Orva no such font")';
        });
      }
      return arguments.length > 2 ? new OriginalFontFace(family, source, descriptors) : new OriginalFontFace(family, source);
    };
    FontFaceReplacement.prototype = OriginalFontFace.prototype;
    defineProperty(OriginalFontFace.prototype, 'constructor', { value: FontFaceReplacement, writable: true, configurable: true });
    defineProperty(self, 'FontFace', { value: FontFaceReplacement, writable: true, configurable: true, enumerable: false });
  }

  // Screen and navigator.
  var ScreenProto = self.Screen && Screen.prototype;
  replaceGetter(ScreenProto, 'width', function () { return self.innerWidth; });
  replaceGetter(ScreenProto, 'availWidth', function () { return self.innerWidth; });
  replaceGetter(ScreenProto, 'height', function () { return self.innerHeight; });
  replaceGetter(ScreenProto, 'availHeight', function () { return self.innerHeight; });
  replaceGetter(ScreenProto, 'colorDepth', function () { return 24; });
  replaceGetter(ScreenProto, 'pixelDepth', function () { return 24; });
  var NavigatorProto = self.Navigator && Navigator.prototype;
  replaceGetter(NavigatorProto, 'hardwareConcurrency', function () { return 4; });
  if (NavigatorProto && getOwnPropertyDescriptor(NavigatorProto, 'deviceMemory')) replaceGetter(NavigatorProto, 'deviceMemory', function () { return 8; });
  else if (NavigatorProto)
    defineProperty(NavigatorProto, 'deviceMemory', getOwnPropertyDescriptor({ get deviceMemory() { return 8; } }, 'deviceMemory'));
})();
